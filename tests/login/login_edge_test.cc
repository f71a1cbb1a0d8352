// The login and address functions called from C when memory runs out: each
// gives its failure value and one log line instead of letting an exception
// end the CGI program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "login_fixture.h"
#include "support/memory.h"

namespace {

TEST(LoginEdge, OutOfMemoryGivesTheFailureValue) {
  VT_SKIP_UNDER_ADDRESS_SANITIZER();
  loginfx::World w;
  vt::ChildResult r = loginfx::Run(loginfx::Request(), [] {
    // Whatever is set up once per process is set up before.
    if (VelkCgiIsDeniedIP(loginfx::kClient) != 0) return 90;
    AutoBlockFailLoginSet(nullptr, nullptr);
    vt::Exhausted memory;
    if (!memory.Take()) return 91;
    char addr[64] = "";
    LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL);
    int denied = VelkCgiIsDeniedIP(loginfx::kClient);
    int remote = VelkCgiGetRemoteIP(addr, sizeof addr);
    int test = VelkCgiTestLogin(&info, nullptr);
    AutoBlockFailLoginSet(loginfx::kClient, "VOS");
    memory.Release();
    printf("%d %d %d", denied, remote, test);
    return 0;
  });
  ASSERT_TRUE(r.returned) << "signal " << r.signal << ", exit " << r.exit_code << "\n" << r.err;
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "1 -1 -4") << "denied (fails closed), no address, error";
  for (const char* fn :
       {"VelkCgiIsDeniedIP", "VelkCgiGetRemoteIP", "VelkCgiTestLogin", "AutoBlockFailLoginSet"}) {
    EXPECT_TRUE(r.Logged(std::string("velkcgi: ") + fn + " failed: out of memory")) << fn << "\n"
                                                                                    << r.LogText();
  }
  EXPECT_EQ(w.Attempts(loginfx::kClient), 0);
}

}  // namespace
