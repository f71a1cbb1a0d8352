// Real Linux-PAM for tests and the demo, through pam_wrapper and pam_matrix.
//
// The process (or the web server) runs with LD_PRELOAD=libpam_wrapper.so and
// PAM_WRAPPER=1; pam_wrapper then reads the PAM service files from
// PAM_WRAPPER_SERVICE_DIR at each pam_start. This fixture makes such a
// directory below a test root, with services whose "auth" and "account"
// lines run pam_matrix against a password file of the fixture's own:
//
//   passdb line:  user:password:service   (pam_matrix(8); the account check
//                                          passes only for that service)
//
// Children started with vt::RunChild call vt::StartPam() before they use
// PAM (see there); a web server gets Env().
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/root.h"

namespace vt {

// pam_wrapper (1.1.4) makes its working directory "/tmp/pam.<character>"
// when a process starts with PAM_WRAPPER_SERVICE_DIR set (any process: a
// shell, a tool the code runs) or at its first pam_start, picking a free
// name without any lock, so two processes that start it at the same moment
// may share one. So the fixture does not set PAM_WRAPPER_SERVICE_DIR in the
// test process; it sets PAM_WRAPPER_VELKTEST_SERVICE_DIR (which
// vt::RunChild keeps), and a child that will use PAM calls StartPam()
// first. StartPam gives the child a /tmp of its own (a mount namespace with
// a tmpfs on /tmp, examples/server/private_tmp.h; the test root and the
// source and build trees stay visible at their paths), so its pam_wrapper
// shares nothing with any other process of the machine, then sets
// PAM_WRAPPER_SERVICE_DIR, starts pam_wrapper with one pam_start, and
// unsets the variable again, so that the programs the child runs do not
// start pam_wrapper themselves. Where the kernel grants no namespace (said
// once per test process on standard error), the start happens under a flock
// on "/tmp/velkcgi-test-pam-start.lock" instead, which every test process
// and the demo site's CGI wrapper take. True when PAM started; false at once
// when no fixture named a service directory.
bool StartPam();

// Whether StartPam gives its caller a /tmp of its own on this machine (tried
// once per test process); false where the kernel grants no namespace.
bool PamHasPrivateTmp();

class PamFixture {
 public:
  // Makes "<root>/pam/services" and "<root>/pam/passdb", and the services
  // named in services (each a pam_matrix service). The default PAM service
  // of the library ("webui") is always made.
  explicit PamFixture(const TempRoot& root, std::vector<std::string> services = {});

  // Adds a user who may authenticate with password; the account check
  // passes for service only ("*" is not special to pam_matrix).
  void AddUser(const std::string& user, const std::string& password,
               const std::string& service = "webui");
  // Writes a service file of any content (for other modules).
  void AddService(const std::string& name, const std::string& content);
  // The pam_matrix lines of a service, for use in AddService.
  std::string MatrixLines() const;

  const std::string& service_dir() const { return service_dir_; }
  const std::string& passdb() const { return passdb_; }
  // The variables a child process or a web server needs besides LD_PRELOAD
  // and PAM_WRAPPER: PAM_WRAPPER_SERVICE_DIR, and
  // UID_WRAPPER_DISABLE_DEEPBIND=1, which a sanitizer build needs.
  std::vector<std::pair<std::string, std::string>> Env() const;

  // The absolute path of pam_matrix.so, "" when not installed.
  static std::string MatrixModule();
  // The absolute path of libpam_wrapper.so, "" when not installed.
  static std::string WrapperLibrary();

 private:
  std::string service_dir_;
  std::string passdb_;
};

}  // namespace vt
