#include "support/pam_fixture.h"

#include <fcntl.h>
#include <security/pam_appl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "private_tmp.h"

namespace vt {

namespace {

// Where no private /tmp can be had, every start of pam_wrapper (the tests'
// and the demo site's, cgi_wrap.c) happens under this lock instead.
constexpr const char* kStartLock = "/tmp/velkcgi-test-pam-start.lock";

// Moves this process into a /tmp of its own (private_tmp.h), keeping what a
// child needs from below /tmp: the test root (which holds the services and
// the child's log) and the source and build trees.
bool EnterPrivateTmp(std::string* why) {
  std::vector<std::string> dirs;
  for (const char* name : {"VELKCGI_ROOT", "PAM_WRAPPER_VELKTEST_SERVICE_DIR"})
    if (const char* v = getenv(name); v != nullptr && v[0] != '\0') dirs.push_back(v);
  dirs.push_back(BinaryDir());
  dirs.push_back(SourceDir());
  std::vector<const char*> keep;
  for (const std::string& d : dirs) keep.push_back(d.c_str());
  keep.push_back(nullptr);
  char buf[512] = "";
  if (velk_private_tmp(keep.data(), buf, sizeof buf) == 0) return true;
  *why = buf;
  return false;
}

// Whether a private /tmp works here, tried once per test process in a child
// that then ends; the first process to find that it does not says so.
bool PrivateTmpWorks() {
  static const bool works = [] {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      std::string why;
      bool ok = EnterPrivateTmp(&why);
      if (!ok && write(p[1], why.data(), why.size()) < 0) _exit(2);
      _exit(ok ? 0 : 1);
    }
    close(p[1]);
    std::string why;
    char buf[512];
    for (ssize_t n; pid > 0 && (n = read(p[0], buf, sizeof buf)) > 0;)
      why.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    bool ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (!ok)
      fprintf(stderr,
              "velktest: no private /tmp for pam_wrapper (%s); its starts take %s instead\n",
              why.c_str(), kStartLock);
    return ok;
  }();
  return works;
}

bool g_private = false;  // this process has its /tmp of its own

std::string FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (access(p, R_OK) == 0) return p;
  return std::string();
}

}  // namespace

bool PamHasPrivateTmp() { return PrivateTmpWorks(); }

bool StartPam() {
  const char* dir = getenv("PAM_WRAPPER_VELKTEST_SERVICE_DIR");
  if (dir == nullptr) return false;
  std::string why;
  if (!g_private && PrivateTmpWorks()) g_private = EnterPrivateTmp(&why);
  int fd = -1;
  if (!g_private) {
    fd = open(kStartLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) flock(fd, LOCK_EX);
  }
  setenv("PAM_WRAPPER_SERVICE_DIR", dir, 1);
  // pam_wrapper loads libpam with RTLD_DEEPBIND, which AddressSanitizer
  // refuses; this (oddly named) variable of pam_wrapper turns that off.
  setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    struct pam_conv conv = {nullptr, nullptr};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start("webui", "nobody", &conv, &pamh);
    if (pamh != nullptr) pam_end(pamh, rc);
    up = rc == PAM_SUCCESS;
    if (!up) usleep(10000);
  }
  unsetenv("PAM_WRAPPER_SERVICE_DIR");
  if (fd >= 0) close(fd);
  return up;
}

std::string PamFixture::MatrixModule() {
  return FirstExisting({"/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so",
                        "/usr/lib/aarch64-linux-gnu/pam_wrapper/pam_matrix.so",
                        "/usr/lib64/pam_wrapper/pam_matrix.so",
                        "/usr/lib/pam_wrapper/pam_matrix.so"});
}

std::string PamFixture::WrapperLibrary() {
  return FirstExisting({"/usr/lib/x86_64-linux-gnu/libpam_wrapper.so",
                        "/usr/lib/aarch64-linux-gnu/libpam_wrapper.so",
                        "/usr/lib64/libpam_wrapper.so", "/usr/lib/libpam_wrapper.so"});
}

PamFixture::PamFixture(const TempRoot& root, std::vector<std::string> services) {
  service_dir_ = root.dir() + "/pam/services";
  passdb_ = root.dir() + "/pam/passdb";
  MkdirP(service_dir_, 0755);
  WriteFile(passdb_, "", 0600);
  if (MatrixModule().empty()) throw std::runtime_error("pam_matrix.so is not installed");
  services.push_back("webui");
  for (const std::string& s : services) AddService(s, MatrixLines());
  setenv("PAM_WRAPPER_VELKTEST_SERVICE_DIR", service_dir_.c_str(), 1);
  PrivateTmpWorks();  // tried here, before the test forks its children
}

std::string PamFixture::MatrixLines() const {
  std::string mod = MatrixModule() + " passdb=" + passdb_;
  return "auth     required " + mod + "\naccount  required " + mod + "\n";
}

void PamFixture::AddUser(const std::string& user, const std::string& password,
                         const std::string& service) {
  std::ofstream out(passdb_, std::ios::app);
  out << user << ":" << password << ":" << service << "\n";
}

void PamFixture::AddService(const std::string& name, const std::string& content) {
  WriteFile(service_dir_ + "/" + name, content, 0644);
}

std::vector<std::pair<std::string, std::string>> PamFixture::Env() const {
  return {{"PAM_WRAPPER_SERVICE_DIR", service_dir_}, {"UID_WRAPPER_DISABLE_DEEPBIND", "1"}};
}

}  // namespace vt
