// Request functions called from C when memory runs out: each gives its
// failure value and one log line instead of letting an exception end the
// CGI program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cgi_test_util.h"
#include "support/memory.h"
#include "support/root.h"

namespace {

TEST(CgiEdge, OutOfMemoryGivesTheFailureValue) {
  VT_SKIP_UNDER_ADDRESS_SANITIZER();
  vt::TempRoot root;
  auto r = cgitest::Request({{"REQUEST_METHOD", "GET"}}, {}, [] {
    CgiContext ctx = cgitest::NewContext();
    // The tables exist before: only the calls' own allocations fail.
    VelkCgiSetCookies(&ctx, "seed", "1", 0, nullptr, nullptr, 0);
    VelkCgiSetHTTPHeader(&ctx, "X-Seed", "1");
    char line[] =
        "a=1&__cIpHeRtExT=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkwYWJjZGVmZ2hpams&b=2";
    const std::string before = line;
    vt::Exhausted memory;
    if (!memory.Take()) return 91;
    int cookie = VelkCgiSetCookies(&ctx, "id", "a-value-longer-than-sso", 0, "/", nullptr, 1);
    int frame = VelkCgiRedirectOutFrame(&ctx, "/webman/index.cgi", "error=timeout");
    char* same = VelkCgiDetectAndDecryptParamLine(line);
    memory.Release();
    printf("%d %d %d %d", cookie, frame, same == line, before == line);
    VelkCgiFree(&ctx);
    return 0;
  });
  ASSERT_TRUE(r.returned) << "signal " << r.signal << ", exit " << r.exit_code << "\n" << r.err;
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "0 0 1 1") << "refused, nothing printed, the line as it came";
  for (const char* fn :
       {"VelkCgiSetCookies", "VelkCgiRedirectOutFrame", "VelkCgiDetectAndDecryptParamLine"}) {
    EXPECT_TRUE(r.Logged(std::string("velkcgi: ") + fn + " failed: out of memory")) << fn << "\n"
                                                                                    << r.LogText();
  }
}

}  // namespace
