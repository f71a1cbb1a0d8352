/*
 * Builds a scratch directory tree under /tmp and points this process's environment at it, so that
 * code which reads VELKCGI_ROOT, here or in a child that inherits it, works inside the tree. The
 * TempRoot methods put dir_ in front of a fixed path and hand the work to the free functions. The
 * destructor deletes the tree but leaves both variables set.
 */
#include "support/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vt {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Results of mkdir are ignored, since a
// prefix usually exists already; a real failure shows only when the directory is used.
void MkdirP(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), mode);
  }
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MkdirP(path.substr(0, slash));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("short write to " + path);
    }
    done += static_cast<size_t>(n);
  }
  // open() cuts mode by the umask and ignores it for an existing file, so the exact bits are set
  // here.
  fchmod(fd, mode);
  close(fd);
}

int Sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  // -1 covers a shell ended by a signal and a system() that itself failed.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string BinaryDir() { return VELKCGI_BINARY_DIR; }
std::string SourceDir() { return VELKCGI_SOURCE_DIR; }

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/velkt.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // mkdtemp makes the directory 0700; a child that has given up root must still get through it.
  chmod(dir_.c_str(), 0755);
  for (const char* d : {"/etc", "/etc.defaults", "/tmp", "/usr/velk/bin", "/usr/velk/etc/private",
                        "/usr/velk/etc.defaults", "/usr/velk/etc/ssl", "/usr/velk/etc/user.data"})
    MkdirP(dir_ + d);
  chmod((dir_ + "/tmp").c_str(), 01777);
  const char* candidates[] = {"/usr/bin/openssl", "/bin/openssl", "/usr/local/bin/openssl"};
  for (const char* c : candidates) {
    if (access(c, X_OK) == 0) {
      if (symlink(c, (dir_ + "/usr/velk/bin/openssl").c_str()) != 0)
        throw std::runtime_error("cannot link openssl");
      break;
    }
  }
  setenv("VELKCGI_ROOT", dir_.c_str(), 1);
  setenv("VELKCGI_LOG", (dir_ + "/.velkcgi.log").c_str(), 1);
}

TempRoot::~TempRoot() {
  // The prefix test confines rm -rf to names the constructor can make. chmod comes first, so
  // directories a test left unreadable can be emptied.
  if (getenv("VELKCGI_KEEP_ROOT") == nullptr && !dir_.empty() && dir_.rfind("/tmp/velkt.", 0) == 0)
    Sh("chmod -R u+rwX '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'");
}

std::string TempRoot::Path(std::string_view p) const { return dir_ + std::string(p); }

void TempRoot::Write(std::string_view p, std::string_view content, mode_t mode) const {
  WriteFile(Path(p), content, mode);
}

void TempRoot::Mkdir(std::string_view p, mode_t mode) const { MkdirP(Path(p), mode); }

std::string TempRoot::Read(std::string_view p) const { return ReadFile(Path(p)); }

bool TempRoot::Exists(std::string_view p) const {
  // lstat does not follow links, so a dangling symlink counts as existing.
  struct stat st;
  return lstat(Path(p).c_str(), &st) == 0;
}

std::vector<std::string> TempRoot::Log() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_ + "/.velkcgi.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void TempRoot::ClearLog() const { unlink((dir_ + "/.velkcgi.log").c_str()); }

}  // namespace vt
