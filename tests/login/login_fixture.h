// Users, real PAM (pam_wrapper + pam_matrix), the auto-block command and a
// CGI request for the login tests.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "session/session_internal.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/pam_fixture.h"
#include "support/root.h"
#include "velkcgi.h"

namespace loginfx {

inline constexpr const char* kStore = "/usr/velk/etc/private/session/current.users";
inline constexpr const char* kAccessDir = "/usr/velk/etc/private/session/current.users.access.time";
inline constexpr const char* kAttempts = "/usr/velk/etc/private/autoblock/attempts";
inline constexpr const char* kAllow = "/usr/velk/etc/autoblock.allow";
inline constexpr const char* kOtpDir = "/usr/velk/etc/private/otp/";
inline constexpr const char* kClient = "10.0.0.7";

using Env = std::vector<std::pair<std::string, std::string>>;

// Accounts: "admin" (administrators), "alice" (local), "CORP\dave"
// (domain), "CORP\boss" (domain administrator), "erin@example.com"
// (directory), "root"; each with the password "pw-" + name, allowed for the
// service "webui" (pam_matrix allows one service a user).
class World {
 public:
  World() : pam_(root_) {
    vt::Account admin = vt::User("admin", 1024, 100);
    admin.admin = true;
    vt::Account alice = vt::User("alice", 1025, 100);
    alice.listed = true;
    vt::Account boss = vt::User("CORP\\boss", 200002, 200000, "/home/boss");
    boss.admin = true;
    vt::WriteAccounts(
        root_,
        {vt::RootAccount(), admin, alice, vt::User("CORP\\dave", 200001, 200000, "/home/dave"),
         boss, vt::User("erin@example.com", 300001, 300000, "/home/erin")},
        false);
    root_.Write("/usr/velk/etc/device.conf", "serial=\"SN0042\"\n");
    for (const char* u :
         {"root", "admin", "alice", "CORP\\dave", "CORP\\boss", "erin@example.com"}) {
      AddUser(u);
    }
    std::string tool = std::string(VELKTEST_STANDIN_BIN) + "/velkautoblock";
    EXPECT_EQ(symlink(tool.c_str(), root_.Path("/usr/velk/bin/velkautoblock").c_str()), 0);
  }

  void AddUser(const std::string& user) { pam_.AddUser(user, "pw-" + user, "webui"); }

  const vt::TempRoot& root() const { return root_; }
  vt::PamFixture& pam() { return pam_; }

  // The store's lines.
  std::vector<std::string> StoreLines() const {
    std::vector<std::string> out;
    std::istringstream in(root_.Read(kStore));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The auto-block attempts recorded for addr.
  int Attempts(const std::string& addr) const {
    std::istringstream in(root_.Read(kAttempts));
    int n = 0;
    for (std::string l; std::getline(in, l);)
      if (l.compare(0, addr.size() + 1, addr + " ") == 0) ++n;
    return n;
  }
  std::string AttemptsText() const { return root_.Read(kAttempts); }

 private:
  vt::TempRoot root_;
  vt::PamFixture pam_;
};

// The environment of a GET request from addr.
inline Env Request(const char* addr = kClient, const char* query = "") {
  return {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"REMOTE_ADDR", addr}};
}

// Runs fn in a CGI child with an initialised context, then prints the
// header block; after it the child prints "HTTP_COOKIE=..." and
// "USERNAME=..." lines (values or "(unset)").
inline vt::ChildResult RunLogin(const Env& env, const std::function<int(CgiContext*)>& fn) {
  vt::ChildOptions o;
  o.env = env;
  return vt::RunChild(o, [&] {
    vt::StartPam();
    CgiContext ctx{};
    if (!VelkCgiInitEx(&ctx, 30, 0, "current.users", "/tmp")) return 99;
    int r = fn(&ctx);
    VelkCgiPrintHTTPHeader(&ctx);
    const char* cookie = getenv("HTTP_COOKIE");
    const char* user = getenv("USERNAME");
    printf("HTTP_COOKIE=%s\nUSERNAME=%s\n", cookie ? cookie : "(unset)", user ? user : "(unset)");
    fflush(stdout);
    VelkCgiFree(&ctx);
    return r;
  });
}

// Runs fn in a child with the environment env.
inline vt::ChildResult Run(const Env& env, const std::function<int()>& fn) {
  vt::ChildOptions o;
  o.env = env;
  return vt::RunChild(o, [&] {
    vt::StartPam();
    return fn();
  });
}

// Runs n children that start at the same moment: each sets itself up with
// prepare(i) (its environment) and starts pam_wrapper, one at a time, then
// all wait at a gate the parent opens once every one is ready, and run(i)
// in a context of its own; run's result is the child's exit code. The
// children's exit codes in order (-1: did not exit).
inline std::vector<int> AtOnce(int n, const std::function<void(int)>& prepare,
                               const std::function<int(int, CgiContext*)>& run) {
  int gate[2], ready[2];
  if (pipe(gate) != 0 || pipe(ready) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      close(ready[0]);
      prepare(i);
      if (!vt::StartPam()) _exit(125);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(124);
      // The parent reads the ready pipe to its end, so a child that died
      // before it wrote cannot hang the test.
      close(ready[1]);
      if (read(gate[0], &c, 1) < 0) _exit(123);  // 0 once the parent opens the gate
      CgiContext ctx{};
      if (!VelkCgiInitEx(&ctx, 30, 0, "current.users", "/tmp")) _exit(122);
      int ret = run(i, &ctx);
      VelkCgiFree(&ctx);
      _exit(ret);
    }
    if (pid > 0) pids.push_back(pid);
  }
  close(gate[0]);
  close(ready[1]);
  char c;
  while (read(ready[0], &c, 1) > 0) {
  }
  close(ready[0]);
  close(gate[1]);  // all go now
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int st = 0;
    codes.push_back(waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  }
  return codes;
}

inline LoginInfo Info(const char* user, const char* password, int flags, int remember = 0,
                      const char* service = nullptr) {
  LoginInfo i{};
  i.user = user;
  i.password = password;
  i.service = service;
  i.flags = flags;
  i.remember = remember;
  return i;
}

// The value of key in a record line, "(absent)" when missing.
inline std::string Key(const std::string& line, const char* key) {
  json_object* o = velk::ParseRecordStrict(line);
  std::string out = "(unparsed)";
  if (o != nullptr) {
    const char* v = velk::RecordString(o, key);
    out = v != nullptr ? v : "(absent)";
    json_object_put(o);
  }
  return out;
}

// The value of header name in the printed block, "" when absent.
inline std::string Header(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.compare(0, name.size() + 2, name + ": ") == 0) return l.substr(name.size() + 2);
  }
  return std::string();
}

inline bool InAlphabet(const std::string& s, const std::string& banned) {
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '/') return false;
    if (banned.find(c) != std::string::npos) return false;
  }
  return true;
}

}  // namespace loginfx
