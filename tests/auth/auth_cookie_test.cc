// The session cookie as browsers send it: a second "id" cookie, planted
// from a sibling host with domain= of the parent, comes after the user's
// own and must never hand the request to the planted session.
#include <gtest/gtest.h>

#include <string>

#include "auth/auth_fixture.h"

namespace {

using authfx::Call;
using authfx::Store;

TEST(AuthCookie, TwoDifferentSessionCookiesAreNoSession) {
  struct Row {
    const char* cookie;
    int want;
  };
  const Row rows[] = {
      {"id=sessA1", 1},                  // the user's own session
      {"id=sessA1; id=sessA1", 1},       // the same cookie twice
      {"id=sessV9; id=sessA1", -1},      // planted after an unknown one
      {"id=sessZ7; id=sessA1", -1},      // planted after another live one
      {"lang=enu; id=sessA1; id=", -1},  // emptied by a later one
  };
  for (const Row& r : rows) {
    Store s;
    s.Add(Store::Session("sessA1", "alice"));
    s.Add(Store::Session("sessZ7", "admin"));
    Call c;
    c.env.emplace_back("HTTP_COOKIE", r.cookie);
    auto res = authfx::Authorize(c);
    ASSERT_TRUE(res.returned) << r.cookie << res.err;
    if (r.want > 0) {
      EXPECT_EQ(res.ret, r.want) << r.cookie << "\n" << res.LogText();
      EXPECT_EQ(authfx::Printed(res, "user"), "alice") << r.cookie;
    } else {
      EXPECT_LT(res.ret, 1) << r.cookie << "\n" << res.LogText();
      EXPECT_EQ(authfx::Printed(res, "user"), "") << r.cookie;
    }
  }
}

}  // namespace
