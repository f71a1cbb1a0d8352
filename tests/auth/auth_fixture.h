// A session store, users and a request environment for the tests of the
// authorization check and the request token.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/accounts.h"
#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace authfx {

inline constexpr const char* kStore = "/usr/velk/etc/private/session/current.users";
inline constexpr const char* kAccessDir = "/usr/velk/etc/private/session/current.users.access.time";
inline constexpr const char* kLock = "/usr/velk/etc/private/session/current.users.lock";
inline constexpr const char* kMarker = "/tmp/.sess.timeout.check";
inline constexpr const char* kClient = "10.0.0.1";

using Env = std::vector<std::pair<std::string, std::string>>;
using Keys = std::map<std::string, std::string>;

// One record line as json-c writes it: {"k":"v",...}.
inline std::string RecordLine(const Keys& keys) {
  std::string line = "{";
  for (const auto& [k, v] : keys) {
    if (line.size() > 1) line += ",";
    line += " \"" + k + "\": \"" + v + "\"";
  }
  return line + " }";
}

class Store {
 public:
  // Users: "admin" (administrators), "alice", "olduser" (account expired);
  // "ghost" has no account.
  Store() {
    vt::Account olduser = vt::User("olduser", 1026, 100);
    olduser.expired = true;
    vt::Account admin = vt::User("admin", 1024, 100);
    admin.admin = true;
    vt::WriteAccounts(root_, {vt::RootAccount(), admin, vt::User("alice", 1025, 100), olduser},
                      true);
    root_.Mkdir("/usr/velk/etc/private/session", 0700);
    root_.Mkdir(kAccessDir, 0700);
    MarkSwept(0);  // by default no request sweeps
  }

  const vt::TempRoot& root() const { return root_; }
  std::string Path(const char* p) const { return root_.Path(p); }
  std::string AccessPath(const std::string& id) const { return root_.Path(kAccessDir) + "/" + id; }

  // A session of user from host, last active idle_s seconds ago.
  static Keys Session(const std::string& id, const std::string& name,
                      const std::string& host = kClient) {
    return Keys{{"host", host},    {"name", name},    {"id", id},
                {"pos", "1"},      {"remember", "0"}, {"velktoken", "--------"},
                {"userType", "1"}, {"duration", "0"}, {"app", "/app"}};
  }
  void Add(const Keys& keys, long idle_s = 0) {
    AddLine(RecordLine(keys));
    auto it = keys.find("id");
    if (it != keys.end()) Touch(it->second, idle_s);
  }
  void AddLine(const std::string& line) const {
    std::string text = root_.Read(kStore);
    root_.Write(kStore, text + line + "\n", 0600);
  }
  // Creates (or moves) the access-time file of id to idle_s seconds ago.
  void Touch(const std::string& id, long idle_s) const {
    std::string p = AccessPath(id);
    close(open(p.c_str(), O_WRONLY | O_CREAT, 0600));
    SetAtime(p, time(nullptr) - idle_s);
  }
  static void SetAtime(const std::string& path, time_t when) {
    struct timespec ts[2] = {{when, 0}, {0, UTIME_OMIT}};
    utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  static time_t Atime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_atime : 0;
  }
  // The last sweep happened ago_s seconds ago.
  void MarkSwept(long ago_s) const {
    std::string p = root_.Path(kMarker);
    close(open(p.c_str(), O_WRONLY | O_CREAT, 0600));
    SetAtime(p, time(nullptr) - ago_s);
  }
  std::string Text() const { return root_.Read(kStore); }
  bool HasLineWithId(const std::string& id) const {
    return Text().find("\"" + id + "\"") != std::string::npos;
  }

 private:
  vt::TempRoot root_;
};

struct Call {
  std::string sid;  // cookie "id"; empty: no cookie
  int flags = 2;
  int read_only = 0;
  int service = 0;
  int timeout = 15;  // nTimeout
  int skip_ip = 0;   // bSkipCheckIp
  Env env;           // further CGI variables
  std::string client = kClient;
  int user_size = 64;
};

// A whole authorized request in a child: init, cookies, check. The child
// prints "user=<buffer>\n" and every option as "o<i>=<value>\n".
inline vt::ChildResult Authorize(const Call& c, std::function<void(pid_t)> on_start = nullptr) {
  vt::ChildOptions opts;
  opts.on_start = std::move(on_start);
  opts.env = c.env;
  opts.env.emplace_back("REMOTE_ADDR", c.client);
  opts.env.emplace_back("REQUEST_METHOD", "GET");
  if (!c.sid.empty()) opts.env.emplace_back("HTTP_COOKIE", "id=" + c.sid);
  opts.timeout_ms = 20000;
  return vt::RunChild(opts, [&c]() {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, c.timeout, c.skip_ip, "current.users", "/app") != 1) return 100;
    VelkCgiLoadInCookies(&ctx);
    AuthRequest req{c.flags, c.read_only};
    std::vector<char> user(static_cast<size_t>(c.user_size), '\0');
    int rc = VelkCgiIsAuthorized(&ctx, user.data(), c.user_size, &req, c.service);
    printf("user=%s\n", user.data());
    for (unsigned i = 0; i <= 10; ++i) printf("o%u=%s\n", i, VelkCgiGetOption(&ctx, i, "(unset)"));
    const char* env_user = getenv("USERNAME");
    printf("USERNAME=%s\n", env_user != nullptr ? env_user : "(unset)");
    fflush(stdout);
    VelkCgiFree(&ctx);
    return rc;
  });
}

// The value printed for key ("user", "o2", "USERNAME") by Authorize.
inline std::string Printed(const vt::ChildResult& r, const std::string& key) {
  std::string tag = key + "=";
  size_t at = r.out.find("\n" + tag);
  if (r.out.compare(0, tag.size(), tag) == 0) {
    at = 0;
  } else if (at == std::string::npos) {
    return "(missing)";
  } else {
    at += 1;
  }
  size_t end = r.out.find('\n', at);
  return r.out.substr(at + tag.size(), end - at - tag.size());
}

}  // namespace authfx
