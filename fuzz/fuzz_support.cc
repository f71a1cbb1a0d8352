/*
 * Gives the fuzz targets a throwaway root directory, swaps standard input and output for in-memory
 * files, and supplies small file, field and table helpers. Root() makes the directory on its first
 * call, publishes it in VELKCGI_ROOT and registers its removal at exit; later calls return the
 * same path. Because a crash skips that removal, the first call also clears the roots of processes
 * that are gone. The setenv at the end replaces the C library's for the whole program, so the
 * calls in here go through it too.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "velkcgi/platform/vlibc.h"

namespace fuzz {
namespace {

std::string g_root;
constexpr const char* kRootPrefix = "velkfuzz.";

void RemoveRoot() {
  if (!g_root.empty()) RemoveTree(g_root);
}

// The directory the roots are made in: TMPDIR when set (a tmpfs there spares
// the store targets the disk's syncs), else /tmp.
std::string TempBase() {
  const char* t = getenv("TMPDIR");
  return t != nullptr && *t == '/' ? std::string(t) : std::string("/tmp");
}

// Roots "<base>/velkfuzz.<pid>.XXXXXX" of processes that no longer run.
void RemoveStaleRoots() {
  const std::string base = TempBase();
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, kRootPrefix, strlen(kRootPrefix)) != 0) continue;
    const char* p = e->d_name + strlen(kRootPrefix);
    char* end = nullptr;
    long pid = strtol(p, &end, 10);
    // "velkfuzz.123.Ab" gives pid 123 and stops at the dot. Zero and negatives must go, since kill
    // would take them as process groups.
    if (end == p || *end != '.' || pid <= 0) continue;  // not ours, or an older form
    // Signal 0 only probes. Just ESRCH proves the process gone; EPERM means it runs under another
    // user.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.push_back(base + "/" + e->d_name);
  }
  closedir(d);
  // Removal waits until the listing is closed, so the directory does not change while it is read.
  // lstat keeps a symbolic link from passing as a directory.
  for (const std::string& s : stale) {
    struct stat st;
    if (lstat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) RemoveTree(s);
  }
}

// Returns 0 even when remove fails, so that nftw goes on with the remaining entries.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

const std::string& Root() {
  if (g_root.empty()) {
    RemoveStaleRoots();
    std::string tmpl =
        TempBase() + "/" + std::string(kRootPrefix) + std::to_string(getpid()) + ".XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) abort();
    g_root = buf.data();
    // Parents come before children, as mkdir makes one level only.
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
  // The writes left the offset at the end, and the duplicate shares it; without the rewind fn
  // would read nothing.
  lseek(fd, 0, SEEK_SET);
  dup2(fd, 0);
  close(fd);
  // Clears an end-of-file mark left by an earlier input, which would stop further reads through
  // stdio.
  clearerr(stdin);
  fn();
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

std::string CaptureStdout(const std::function<void()>& fn) {
  // Text buffered earlier must reach the real stdout first; the flush after fn likewise has to
  // come before descriptor 1 is restored.
  fflush(stdout);
  int saved = dup(1);
  int fd = memfd_create("fuzz-stdout", MFD_CLOEXEC);
  if (saved < 0 || fd < 0) abort();
  dup2(fd, 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0) {
    out.resize(static_cast<size_t>(size));
    if (pread(fd, out.data(), out.size(), 0) != size) abort();
  }
  close(fd);
  return out;
}

std::string UploadBody(const uint8_t* data, size_t size) {
  setenv("VELKCGI_UPLOAD_WAIT", "1", 1);
  setenv("VELKCGI_UPLOAD_DRAIN_WAIT", "1", 1);
  std::string body(reinterpret_cast<const char*>(data), size);
  // The search restarts from the front after each replacement, so kUploadBoundary must not contain
  // "BND" or the loop would not end.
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

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a directory after its contents, when remove can succeed; FTW_PHYS keeps the
  // walk from following links out of the tree.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::pair<std::string, std::string> SplitAtNul(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  if (nul == std::string::npos) return {all, std::string()};
  return {all.substr(0, nul), all.substr(nul + 1)};
}

// Takes the text before the first NUL off rest: "a\0b" returns "a" and leaves "b". An empty field
// and exhausted input both return "".
std::string NextField(std::string& rest) {
  size_t nul = rest.find('\0');
  std::string head = rest.substr(0, nul);
  rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  return head;
}

bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

void WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  fclose(f);
  // Sets the exact mode, whatever the umask or an existing file's mode.
  chmod(path.c_str(), mode);
}

void SetAtime(const std::string& path, time_t when) {
  // UTIME_OMIT leaves the modification time as it was.
  const struct timespec ts[2] = {{when, 0}, {0, UTIME_OMIT}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Copies keys and values, so the result outlives the hash. A null hash gives an empty map, a null
// value an empty string.
std::map<std::string, std::string> Table(const VLIBC_SZHASH* hash) {
  std::map<std::string, std::string> out;
  if (hash == nullptr) return out;
  VLIBC_SZLIST* keys = nullptr;
  if (VLIBCSzHashEnumKey(hash, &keys) < 0 || keys == nullptr) abort();
  for (int i = 0; i < keys->nItem; ++i) {
    const char* v = VLIBCSzHashGetValue(hash, keys->pszItem[i]);
    out[keys->pszItem[i]] = v != nullptr ? v : "";
  }
  VLIBCSzListFree(keys);
  return out;
}

void Fail(const char* target, const std::string& what) {
  fprintf(stderr, "\n==== %s: invariant broken: %s\n", target, what.c_str());
  fflush(stderr);
  abort();
}

}  // namespace fuzz

// Every setenv keeps its "NAME=value" text for good in glibc, so a target
// that sets a variable per input (and the library, which sets "USERNAME"
// and "HTTP_COOKIE") grows by every distinct value: 1 GB after a few million
// inputs. This setenv puts a text of its own with putenv and keeps only the
// last few texts of each name alive, so a value read with getenv stays valid
// for the input that read it.
namespace {

constexpr size_t kKeptPerName = 16;

// A ring: next is the slot to overwrite, which holds the oldest text once all 16 are filled. The
// 17th set of a name frees the first text.
struct EnvTexts {
  std::unique_ptr<char[]> texts[kKeptPerName];
  size_t next = 0;
};

std::map<std::string, EnvTexts>& EnvTable() {
  // Never destroyed, because the environment points into these texts until the process ends, exit
  // handlers included.
  static auto* table = new std::map<std::string, EnvTexts>;
  return *table;
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  if (name == nullptr || *name == '\0' || strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  const size_t n = strlen(name), v = strlen(value);
  std::unique_ptr<char[]> text(new char[n + v + 2]);
  memcpy(text.get(), name, n);
  text[n] = '=';
  memcpy(text.get() + n + 1, value, v + 1);
  // putenv stores the pointer, not a copy. The new text must be in place before the ring frees an
  // old one; moving the unique_ptr does not change its address.
  if (putenv(text.get()) != 0) return -1;
  EnvTexts& slot = EnvTable()[name];
  // The oldest text of this name is no longer in the environment.
  slot.texts[slot.next] = std::move(text);
  slot.next = (slot.next + 1) % kKeptPerName;
  return 0;
}
