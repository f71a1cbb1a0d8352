// The demo site for end-to-end tests: the installed library and the sample
// CGI programs (staged once per build tree by examples/server/stage.sh),
// laid out by examples/server/prepare.sh in a temporary directory and served
// by a real lighttpd on a free loopback port. Requests go through the real
// curl command, the browser test through headless Chromium.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// Runs argv (no shell), waits at most timeout_s seconds (then kills it) and
// returns its exit status (-1 when it was killed or could not start).
// Standard output and error go to the files given ("" discards).
int Run(const std::vector<std::string>& argv, int timeout_s, const std::string& out_file = "",
        const std::string& err_file = "");

// The session cookie "id" that a curl cookie jar holds ("" when none).
std::string JarSession(const std::string& jar);

struct Response {
  int exit_code = -1;  // curl's
  int status = 0;      // HTTP status
  std::string headers;
  std::string body;
  // The value of the first header line "name: value" (case-insensitive name).
  std::string Header(const std::string& name) const;
  bool HasCookie(const std::string& name) const;
};

// How the site runs its programs: lighttpd's mod_cgi (a process exec'd per
// request), or velkwarm (the programs as modules, a process forked per
// request) behind lighttpd's mod_fastcgi or nginx's fastcgi_pass.
enum class Serve { kCgi, kWarmLighttpd, kWarmNginx };

class Site {
 public:
  // Stages (when needed), lays out the site and starts its servers. Failures
  // are recorded as test failures; check ok() before going on.
  explicit Site(Serve serve = Serve::kCgi);
  // Stops lighttpd by its pid and removes the site unless a test failed.
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& dir() const { return dir_; }
  const std::string& user() const { return user_; }
  const std::string& guest() const { return guest_; }
  const std::string& password() const { return password_; }
  // The account with one-time codes, and its base32 TOTP secret.
  const std::string& otp_user() const { return otp_user_; }
  static constexpr const char* kOtpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  std::string BaseUrl() const;
  // The store directory of a user.
  std::string Store(const std::string& user) const { return dir_ + "/store/" + user; }

  // curl with the cookie jar jar (read and written; "" for none), extra
  // arguments before the URL; path begins with "/".
  Response Curl(const std::string& path, const std::vector<std::string>& args,
                const std::string& jar = "") const;
  // Logs in through the form (which asks for a request token: the response
  // carries it in X-VELK-TOKEN); the response of the POST.
  Response Login(const std::string& user, const std::string& password, const std::string& jar,
                 const std::vector<std::string>& extra = {}) const;

  // Text files of the site's log directory, for failure messages.
  std::string Logs() const;
  // Files that AddressSanitizer wrote for the CGI programs (sanitizer builds).
  std::vector<std::string> SanitizerReports() const;

 private:
  bool Start();
  // Starts velkwarm through the site's wrapper and waits for its socket.
  bool StartWarm();
  void Stop(pid_t* pid);

  std::string dir_;
  std::string user_ = "demo";
  std::string guest_ = "demo-guest";
  std::string otp_user_ = "demo-otp";
  std::string password_;
  int port_ = 0;
  Serve serve_;
  pid_t pid_ = -1;
  pid_t warm_pid_ = -1;
  mutable int counter_ = 0;
};

// A file of size bytes of pseudo-random data from seed, with line breaks and
// runs of hyphens mixed in (what a multipart parser could mistake for a
// boundary).
void MakeDataFile(const std::string& path, size_t size, unsigned seed);
// true when both files exist and hold the same bytes; otherwise why not in
// *why.
bool SameFile(const std::string& a, const std::string& b, std::string* why);

}  // namespace e2e
