#include "support/pam_fixture.h"

#include <unistd.h>

#include <cstdlib>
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

std::string PamFixture::MatrixModule() {
  return FirstExisting({"/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so",
                        "/usr/lib/aarch64-linux-gnu/pam_wrapper/pam_matrix.so",
                        "/usr/lib64/pam_wrapper/pam_matrix.so", "/usr/lib/pam_wrapper/pam_matrix.so"});
}

std::string PamFixture::WrapperLibrary() {
  return FirstExisting({"/usr/lib/x86_64-linux-gnu/libpam_wrapper.so",
                        "/usr/lib/aarch64-linux-gnu/libpam_wrapper.so", "/usr/lib64/libpam_wrapper.so",
                        "/usr/lib/libpam_wrapper.so"});
}

PamFixture::PamFixture(const TempRoot& root, std::vector<std::string> services) {
  service_dir_ = root.dir() + "/pam/services";
  passdb_ = root.dir() + "/pam/passdb";
  MkdirP(service_dir_, 0755);
  WriteFile(passdb_, "", 0600);
  if (MatrixModule().empty()) throw std::runtime_error("pam_matrix.so is not installed");
  services.push_back("webui");
  for (const std::string& s : services) AddService(s, MatrixLines());
  setenv("PAM_WRAPPER_SERVICE_DIR", service_dir_.c_str(), 1);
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
  return {{"PAM_WRAPPER_SERVICE_DIR", service_dir_}};
}

}  // namespace vt
