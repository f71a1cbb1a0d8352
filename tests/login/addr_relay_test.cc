// The remote-access relay: the token it sends for the address it forwards
// (checked against a token computed here with "openssl passwd -1"), its
// environment file in /tmp, and its tunnels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cgi/addr_internal.h"
#include "login_fixture.h"

namespace {

// Checks how VelkCgiGetRemoteIP chooses between the connection's own address and the client a
// relay names. Relay plants the application key and the session file under a temporary root and
// computes the token that fits them; Resolve then runs the call in a child with a given request
// environment and captures the address and the return value. A forwarded address counts only if
// the token fits address, key and session together. The tunnel map is a second source, looked up
// by the connection's address and port.
constexpr const char* kAppKey = "/etc/application_key.conf";
constexpr const char* kRelayEnv = "/tmp/.velkrelayd.env";
constexpr const char* kTunnels = "/usr/velk/etc/relay/tunnel.map";

// The token the relay computes: MD5-crypt of address + key under the first
// eight characters of the session, the part after the last "$".
std::string OpensslToken(const std::string& addr, const std::string& key,
                         const std::string& session) {
  std::string cmd = "openssl passwd -1 -salt '" + session.substr(0, 8) + "' '" + addr + key + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = "";
  // If the command gives no output the token is empty, which the first test asserts against before
  // it uses the token.
  if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) return "";
  pclose(p);
  std::string out = buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The output has the form $1$salt$hash. The hash alphabet contains no "$", so the last one marks
  // where the hash begins.
  return out.substr(out.rfind('$') + 1);
}

struct Relay {
  vt::TempRoot root;
  std::string token;
  Relay() {
    root.Write(kAppKey, "key=\"k3y-of-the-box\"\n");
    root.Write(kRelayEnv, "session=\"abcdefgh12345\"\n", 0600);
    token = OpensslToken("192.168.1.5", "k3y-of-the-box", "abcdefgh12345");
  }
};

vt::ChildResult Resolve(loginfx::Env env) {
  return loginfx::Run(env, [] {
    char buf[64] = "";
    int ret = VelkCgiGetRemoteIP(buf, sizeof buf);
    printf("%s", buf);
    return ret;
  });
}

TEST(AddrRelay, MatchingTokenVouchesForTheLastForwardedElement) {
  Relay r;
  ASSERT_FALSE(r.token.empty());
  // An MD5 digest has 128 bits and each character of the hash carries 6, which takes 22
  // characters.
  ASSERT_EQ(r.token.size(), 22u);
  // A tunnel entry for the connection too: a matching token skips the lookup.
  r.root.Write(kTunnels, "10.8.0.1 40001 203.0.113.7\n");
  // The last element has two blanks before it and one after. The token was computed without them,
  // so they must be trimmed before the comparison.
  vt::ChildResult c = Resolve({{"REMOTE_ADDR", "10.8.0.1"},
                               {"REMOTE_PORT", "40001"},
                               {"HTTP_X_FORWARDED_FOR", "10.0.0.9,  192.168.1.5 "},
                               {"HTTP_FARLINK_TOKEN", r.token}});
  EXPECT_EQ(c.ret, 0);
  EXPECT_EQ(c.out, "192.168.1.5") << c.LogText();
  EXPECT_TRUE(c.log.empty()) << c.LogText();
}

TEST(AddrRelay, OnlyTheFirstEightCharactersOfTheSessionSalt) {
  Relay r;
  // Agrees with the fixture's session in abcdefgh only, and r.token was computed from the other
  // one. The value is also written without quotes here.
  r.root.Write(kRelayEnv, "session=abcdefghZZZZ\n", 0600);
  vt::ChildResult c = Resolve({{"REMOTE_ADDR", "10.8.0.1"},
                               {"HTTP_X_FORWARDED_FOR", "192.168.1.5"},
                               {"HTTP_FARLINK_TOKEN", r.token}});
  EXPECT_EQ(c.out, "192.168.1.5") << c.LogText();
}

TEST(AddrRelay, FailedChecksKeepTheConnectionsAddress) {
  struct Row {
    const char* what;
    const char* xff;
    bool goodToken;
    const char* logged;  // nullptr: nothing logged
  } rows[] = {
      {"wrong token", "192.168.1.5", false, "relay token does not match"},
      {"token for another address", "192.168.1.6", true, "relay token does not match"},
      {"ends with a comma", "192.168.1.5,", true, nullptr},
      {"no address", "10.0.0.1, not-an-ip", true, "ip format is invalid, not-an-ip"},
  };
  for (const Row& row : rows) {
    Relay r;
    std::string token = row.goodToken ? r.token : "AAAAAAAAAAAAAAAAAAAAAA";
    vt::ChildResult c = Resolve({{"REMOTE_ADDR", "10.8.0.1"},
                                 {"HTTP_X_FORWARDED_FOR", row.xff},
                                 {"HTTP_FARLINK_TOKEN", token}});
    EXPECT_EQ(c.out, "10.8.0.1") << row.what;
    if (row.logged == nullptr) {
      EXPECT_TRUE(c.log.empty()) << row.what << c.LogText();
    } else {
      EXPECT_TRUE(c.Logged(row.logged)) << row.what << c.LogText();
    }
    EXPECT_EQ(c.LogText().find(token), std::string::npos) << "no token in the log";
    // The expected token must stay out of the log as well as the one sent, since whoever reads it
    // there could send it.
    EXPECT_EQ(c.LogText().find(r.token), std::string::npos) << "no token in the log";
  }
  Relay r;
  // The file exists but has no "key" entry, so even the right token has nothing to be checked
  // against.
  r.root.Write(kAppKey, "other=\"x\"\n");
  EXPECT_EQ(Resolve({{"REMOTE_ADDR", "10.8.0.1"},
                     {"HTTP_X_FORWARDED_FOR", "192.168.1.5"},
                     {"HTTP_FARLINK_TOKEN", r.token}})
                .out,
            "10.8.0.1")
      << "no application key";
}

// The environment file lives in /tmp, where any local user can plant one.
TEST(AddrRelay, EnvironmentFileMustBeOurOwnRegularFile) {
  struct Row {
    const char* what;
    std::function<void(const vt::TempRoot&, const std::string&)> plant;
  } rows[] = {
      {"symbolic link",
       [](const vt::TempRoot& root, const std::string& p) {
         root.Write("/etc/relay-real.env", "session=\"abcdefgh12345\"\n", 0600);
         unlink(p.c_str());
         symlink(root.Path("/etc/relay-real.env").c_str(), p.c_str());
       }},
      {"another user's file",
       [](const vt::TempRoot&, const std::string& p) { chown(p.c_str(), geteuid() + 1, -1); }},
      {"FIFO (must not block)",
       [](const vt::TempRoot&, const std::string& p) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
         unlink(p.c_str());
         mkfifo(p.c_str(), 0600);
       }},
  };
  for (const Row& row : rows) {
    Relay r;
    // Runs after the constructor, because each case replaces or alters the environment file that
    // Relay has just written.
    row.plant(r.root, r.root.Path(kRelayEnv));
    vt::ChildOptions o;
    o.env = {{"REMOTE_ADDR", "10.8.0.1"},
             {"HTTP_X_FORWARDED_FOR", "192.168.1.5"},
             {"HTTP_FARLINK_TOKEN", r.token}};
    // Bounds the FIFO case: a child stuck in the open shows up as timed_out and does not hang the
    // test run.
    o.timeout_ms = 5000;
    vt::ChildResult c = vt::RunChild(o, [] {
      char buf[64] = "";
      VelkCgiGetRemoteIP(buf, sizeof buf);
      printf("%s", buf);
      return 0;
    });
    EXPECT_FALSE(c.timed_out) << row.what;
    // A refused file leaves no session to compute with, so the otherwise right token cannot vouch
    // for the forwarded address.
    EXPECT_EQ(c.out, "10.8.0.1") << row.what;
  }
}

TEST(AddrRelay, TunnelEndsResolveToTheirClient) {
  vt::TempRoot root;
  // The comment and the broken line surround the valid entry, which must be found in spite of
  // them.
  root.Write(kTunnels, "# local port client\n10.8.0.1 40001 203.0.113.7\nbroken line\n");
  // 105537 - 65536 = 40001, so the second row finds the same entry as the first. The entry needs
  // both address and port: another port, no port or the ::ffff: spelling of the address leaves the
  // connection's address as it was.
  struct Row {
    const char* remote;
    const char* port;
    const char* want;
  } rows[] = {{"10.8.0.1", "40001", "203.0.113.7"},
              {"10.8.0.1", "105537", "203.0.113.7"},  // the port is cut to 16 bits
              {"10.8.0.1", "40002", "10.8.0.1"},
              {"10.8.0.1", nullptr, "10.8.0.1"},
              {"::ffff:10.8.0.1", "40001", "::ffff:10.8.0.1"}};
  for (const Row& row : rows) {
    loginfx::Env env = {{"REMOTE_ADDR", row.remote}};
    // A null port leaves REMOTE_PORT out of the environment, which is not the same as setting it
    // to an empty string.
    if (row.port) env.push_back({"REMOTE_PORT", row.port});
    EXPECT_EQ(Resolve(env).out, row.want) << row.remote << ":" << (row.port ? row.port : "-");
  }
}

}  // namespace
