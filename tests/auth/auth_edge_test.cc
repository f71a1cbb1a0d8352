// The session, authorization and maintenance functions called when memory
// runs out: each gives its failure value and one log line instead of letting
// an exception end the CGI program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/auth_fixture.h"
#include "support/memory.h"

namespace {

using authfx::Store;

TEST(AuthEdge, OutOfMemoryGivesTheFailureValue) {
  VT_SKIP_UNDER_ADDRESS_SANITIZER();
  Store s;
  s.Add(Store::Session("edge1", "alice"), 60);
  const std::string store = s.Path(authfx::kStore);
  vt::ChildOptions opts;
  opts.env = {{"REMOTE_ADDR", authfx::kClient}, {"REQUEST_METHOD", "GET"}};
  auto r = vt::RunChild(opts, [&store] {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 90;
    AuthRequest req{3, 0};
    char user[64] = "";
    char name[64] = "";
    ConnectionEntry* list = nullptr;
    vt::Exhausted memory;
    if (!memory.Take()) return 91;
    int authorized = VelkCgiIsAuthorizedEx(&ctx, "edge1", user, sizeof user, &req, nullptr);
    int got = VelkCgiJsonRecordGetBySID(&ctx, "edge1", VELKCGI_SESS_NAME, name, sizeof name);
    int listed = VELKCgiLoginUserCurrentLog(store.c_str(), &list);
    int removed = VelkCgiRemoveSessionByIndex(&ctx, VELKCGI_SESS_NAME, "alice");
    memory.Release();
    printf("%d %d %d %d", authorized, got, listed, removed);
    return 0;
  });
  ASSERT_TRUE(r.returned) << "signal " << r.signal << ", exit " << r.exit_code << "\n" << r.err;
  EXPECT_EQ(r.ret, 0);
  // The check fails at the client's address (-4, an error); the removal
  // finds no memory for its list and says so without an exception.
  EXPECT_EQ(r.out, "-4 0 -1 0") << "error, not found, not available, not removed";
  for (const char* fn :
       {"VelkCgiGetRemoteIP", "VelkCgiJsonRecordGetBySID", "VELKCgiLoginUserCurrentLog"}) {
    EXPECT_TRUE(r.Logged(std::string("velkcgi: ") + fn + " failed: out of memory")) << fn << "\n"
                                                                                    << r.LogText();
  }
  EXPECT_TRUE(s.HasLineWithId("edge1")) << "a failure removed the session";
}

}  // namespace
