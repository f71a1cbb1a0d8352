#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {
namespace {

std::string g_root;

void RemoveRoot() {
  if (!g_root.empty()) {
    std::string cmd = "rm -rf '" + g_root + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_root.c_str());
  }
}

}  // namespace

const std::string& Root() {
  if (g_root.empty()) {
    char tmpl[] = "/tmp/velkfuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_root = tmpl;
    for (const char* d : {"/etc", "/etc.defaults", "/tmp", "/usr", "/usr/velk", "/usr/velk/bin",
                          "/usr/velk/etc", "/usr/velk/etc/private", "/usr/velk/etc.defaults"})
      mkdir((g_root + d).c_str(), 0755);
    setenv("VELKCGI_ROOT", g_root.c_str(), 1);
    atexit(RemoveRoot);
  }
  return g_root;
}

void WithStdin(std::string_view data, const std::function<void()>& fn) {
  int saved = dup(0);
  int fd = memfd_create("fuzz-stdin", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  dup2(fd, 0);
  close(fd);
  clearerr(stdin);
  fn();
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

std::string UploadBody(const uint8_t* data, size_t size) {
  setenv("VELKCGI_UPLOAD_WAIT", "1", 1);
  setenv("VELKCGI_UPLOAD_DRAIN_WAIT", "1", 1);
  std::string body(reinterpret_cast<const char*>(data), size);
  for (size_t at; (at = body.find("BND")) != std::string::npos;)
    body.replace(at, 3, kUploadBoundary);
  return body;
}

void EmptyDir(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
}

std::pair<std::string, std::string> SplitAtNul(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  if (nul == std::string::npos) return {all, std::string()};
  return {all.substr(0, nul), all.substr(nul + 1)};
}

}  // namespace fuzz
