#include "support/pam_fixture.h"

#include <fcntl.h>
#include <security/pam_appl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vt {

namespace {

std::string FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (access(p, R_OK) == 0) return p;
  return std::string();
}

}  // namespace

bool StartPam() {
  const char* dir = getenv("PAM_WRAPPER_VELKTEST_SERVICE_DIR");
  if (dir == nullptr) return false;
  int fd = open("/tmp/velkcgi-test-pam-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) flock(fd, LOCK_EX);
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
