// The client address: the connection, forwarded headers of trusted proxies,
// and the auto-block test of every address a request names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cgi/addr_internal.h"
#include "login_fixture.h"
#include "velkcgi/platform/velkplatform.h"

namespace {

struct Row {
  const char* remote;
  const char* xff;
  const char* clientIp;
  int ret;
  const char* addr;
};

void RunTable(const vt::TempRoot& root, const std::vector<Row>& rows, const char* setting) {
  for (const Row& r : rows) {
    loginfx::Env env;
    if (r.remote) env.push_back({"REMOTE_ADDR", r.remote});
    if (r.xff) env.push_back({"HTTP_X_FORWARDED_FOR", r.xff});
    if (r.clientIp) env.push_back({"HTTP_CLIENT_IP", r.clientIp});
    vt::ChildResult c = loginfx::Run(env, [] {
      char buf[64] = "untouched";
      int ret = VelkCgiGetRemoteIP(buf, sizeof buf);
      printf("%s", buf);
      return ret;
    });
    std::string what = std::string(setting) + " | " + (r.remote ? r.remote : "-") + " | " +
                       (r.xff ? r.xff : "-") + " | " + (r.clientIp ? r.clientIp : "-");
    EXPECT_EQ(c.ret, r.ret) << what;
    EXPECT_EQ(c.out, r.addr) << what;
  }
  (void)root;
}

TEST(AddrRemote, TrustedProxiesByDefaultLoopback) {
  vt::TempRoot root;
  RunTable(root,
           {
               {"10.1.1.1", nullptr, nullptr, 0, "10.1.1.1"},
               // From a peer that is no trusted proxy the headers count for nothing.
               {"10.1.1.1", "10.0.0.9, 192.168.1.5", "10.2.2.2", 0, "10.1.1.1"},
               // Behind the local proxy: the rightmost element that is an
               // address and no trusted proxy; the first is the client's word.
               {"127.0.0.1", "10.0.0.9, 192.168.1.5", nullptr, 0, "192.168.1.5"},
               {"127.0.0.1", "10.0.0.9", nullptr, 0, "10.0.0.9"},
               {"::1", " 10.0.0.9 ,::1, 127.0.0.1", nullptr, 0, "10.0.0.9"},
               {"127.0.0.1", "10.0.0.9, junk", nullptr, 0, "10.0.0.9"},
               {"127.0.0.1", "2001:DB8::1", nullptr, 0, "2001:db8::1"},
               // Nothing usable in the list: as if it were absent.
               {"127.0.0.1", "junk, 127.0.0.1", "10.2.2.2", 0, "10.2.2.2"},
               {"127.0.0.1", "--help", nullptr, 0, "127.0.0.1"},
               {"127.0.0.1", nullptr, "10.2.2.2", 0, "10.2.2.2"},
               {"127.0.0.1", nullptr, "10.2.2.2; rm", 0, "127.0.0.1"},
               {"fe80::1", nullptr, nullptr, 0, "fe80::1"},
               {nullptr, "10.0.0.9", "10.2.2.2", -1, "untouched"},
               {nullptr, nullptr, nullptr, -1, "untouched"},
           },
           "default");
}

TEST(AddrRemote, TrustedProxiesAreASetting) {
  vt::TempRoot root;
  root.Write(velk::kLoginConf, "trusted_proxies=\"10.9.9.9, 10.9.9.8\"\n");
  RunTable(root,
           {
               {"127.0.0.1", "10.0.0.9", nullptr, 0, "127.0.0.1"},
               {"10.9.9.9", "10.0.0.9, 10.9.9.8", nullptr, 0, "10.0.0.9"},
           },
           "10.9.9.9,10.9.9.8");
  root.Write(velk::kLoginConf, "trusted_proxies=\"\"\n");
  RunTable(root, {{"127.0.0.1", "10.0.0.9", "10.2.2.2", 0, "127.0.0.1"}}, "none");
}

// The login settings are read once a process and kept while the file
// stays the one read: a change in place that keeps the file's size is
// still seen by the very next reader.
TEST(AddrRemote, SettingChangedInPlaceIsSeenByTheNextRead) {
  vt::TempRoot root;
  root.Write(velk::kLoginConf, "trusted_proxies=\"10.9.9.9\"\n");
  const std::string conf = root.Path(velk::kLoginConf);
  sleep(3);  // a file changed in the last two seconds is read anew every time
  vt::ChildResult c =
      loginfx::Run({{"REMOTE_ADDR", "10.9.9.9"}, {"HTTP_X_FORWARDED_FOR", "10.0.0.9"}}, [&] {
        char first[64] = "", then[64] = "";
        VelkCgiGetRemoteIP(first, sizeof first);
        int fd = open(conf.c_str(), O_WRONLY | O_CLOEXEC);
        bool edited = fd >= 0 && pwrite(fd, "8", 1, strlen("trusted_proxies=\"10.9.9.")) == 1;
        if (fd >= 0) close(fd);
        VelkCgiGetRemoteIP(then, sizeof then);
        printf("%s %s", first, then);
        return edited ? 0 : 1;
      });
  EXPECT_EQ(c.ret, 0);
  EXPECT_EQ(c.out, "10.0.0.9 10.9.9.9") << "the proxy trusted first, then no longer";
}

TEST(AddrRemote, SmallBufferCutsTheAddress) {
  vt::TempRoot root;
  vt::ChildResult c = loginfx::Run({{"REMOTE_ADDR", "192.168.100.200"}}, [] {
    char buf[8];
    int ret = VelkCgiGetRemoteIP(buf, sizeof buf);
    printf("%s", buf);
    return ret;
  });
  EXPECT_EQ(c.ret, 0);
  EXPECT_EQ(c.out, "192.168");
  vt::ChildResult z = loginfx::Run({}, [] {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    velk::GetRelayRemoteIP(buf, sizeof buf);
    for (char ch : buf)
      if (ch != '\0') return 1;
    velk::GetRelayRemoteIP(nullptr, 8);
    return 0;
  });
  EXPECT_EQ(z.ret, 0) << "all zero without REMOTE_ADDR";
}

// The deny list is asked about the client the connection vouches for: the
// peer itself, or behind a trusted proxy the client the proxy names. The
// proxy's own address is no client of a request it forwards (a block of it
// would lock out everybody behind it), and what a client writes into the
// forwarded list names nobody.
TEST(AddrRemote, DeniedChecksTheClientTheConnectionVouchesFor) {
  vt::TempRoot root;
  std::string tool = std::string(VELKTEST_STANDIN_BIN) + "/velkautoblock";
  for (const char* blocked : {"192.0.2.66", "127.0.0.1"}) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(vt::Sh("VELKCGI_ROOT=" + root.dir() + " " + tool + " --attempt " + blocked), 0);
    }
  }
  struct Row {
    const char* remote;
    const char* xff;
    const char* ip;
    int want;
  } rows[] = {
      // A peer that is no trusted proxy: the peer, and the caller's address.
      {"192.0.2.66", nullptr, "192.0.2.66", 1},
      {"10.0.0.1", nullptr, "192.0.2.66", 1},
      {"10.0.0.1", nullptr, "10.0.0.1", 0},
      {"10.0.0.1", "10.0.0.2, 10.0.0.3, 192.0.2.66", "10.0.0.1", 0},
      {"10.0.0.1", "192.0.2.66", "10.0.0.1", 0},
      // Behind the (blocked) local proxy: the client it names.
      {"127.0.0.1", "10.0.0.2", "10.0.0.2", 0},
      {"127.0.0.1", "10.0.0.2", nullptr, 0},
      {"127.0.0.1", "10.0.0.2", "127.0.0.1", 0},
      {"127.0.0.1", "192.0.2.66, 10.0.0.2", "10.0.0.2", 0},
      {"127.0.0.1", "192.0.2.66", "192.0.2.66", 1},
      {"127.0.0.1", "10.0.0.2, 192.0.2.66", "", 1},
      // A proxy that names nobody is the client itself.
      {"127.0.0.1", nullptr, "127.0.0.1", 1},
  };
  for (const Row& r : rows) {
    loginfx::Env env = {{"REMOTE_ADDR", r.remote}};
    if (r.xff) env.push_back({"HTTP_X_FORWARDED_FOR", r.xff});
    vt::ChildResult c = loginfx::Run(env, [&] { return VelkCgiIsDeniedIP(r.ip); });
    EXPECT_EQ(c.ret, r.want) << r.remote << " | " << (r.xff ? r.xff : "-") << " | "
                             << (r.ip ? r.ip : "(null)");
  }
}

}  // namespace
