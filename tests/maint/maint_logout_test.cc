// Logout, VelkCgiHasRecord and VelkCgiSessionExistByIndex on a store written
// line by line, with the request's cookie "id" in a CGI child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "maint_fixture.h"
#include "support/child.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Runs VelkCgiLogout in a child whose request carries cookie (none when
// empty). The child returns the result and prints "user|USERNAME|deleted",
// where deleted tells whether an outgoing cookie "id" was set.
vt::ChildResult Logout(mt::Store& s, const std::string& cookie) {
  vt::ChildOptions opts;
  if (!cookie.empty()) opts.env.push_back({"HTTP_COOKIE", cookie});
  opts.env.push_back({"REQUEST_METHOD", "GET"});
  return vt::RunChild(opts, [&] {
    VelkCgiLoadInCookies(&s.ctx);
    char user[1024] = "unset";
    int r = VelkCgiLogout(&s.ctx, user);
    const char* env = getenv("USERNAME");
    bool deleted =
        s.ctx.phOutCookie != nullptr && VLIBCSzHashGetValue(s.ctx.phOutCookie, "id") != nullptr;
    printf("%s|%s|%d", user, env != nullptr ? env : "", deleted ? 1 : 0);
    return r;
  });
}

class MaintLogout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.ok);
    alice = mt::Record("alice", "AliceSid1");
    bob = mt::Record("bob", "BobSid22");
    s.Lines({alice, bob});
    s.Touch("AliceSid1");
    s.Touch("BobSid22");
  }
  mt::Store s;
  std::string alice, bob;
};

TEST_F(MaintLogout, WithoutCookieDoesNothing) {
  vt::ChildResult r = Logout(s, "");
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "unset||0");
  EXPECT_EQ(s.Content(), alice + "\n" + bob + "\n");
}

TEST_F(MaintLogout, EndsTheSessionOfTheCookie) {
  vt::ChildResult r = Logout(s, "lang=en; id=AliceSid1");
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 1) << r.LogText();
  EXPECT_EQ(r.out, "alice|alice|1");
  EXPECT_EQ(s.Content(), bob + "\n");
  EXPECT_FALSE(s.HasTimeFile("AliceSid1"));
  EXPECT_TRUE(s.HasTimeFile("BobSid22"));
}

TEST_F(MaintLogout, VanishedSessionStillDeletesTheCookie) {
  vt::ChildResult r = Logout(s, "id=GoneSid9");
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(r.out, "unset||1");
  EXPECT_EQ(s.Content(), alice + "\n" + bob + "\n");
}

// Only the record whose "id" is the identifier goes: not a line that merely
// holds the text (bob's "extra" is alice's identifier), and a cookie holding
// a user's name ends nobody's session.
TEST_F(MaintLogout, ActsOnlyOnTheExactIdentifier) {
  std::string carol = mt::Record("carol", "CarolSid3", {{"extra", "AliceSid1"}});
  s.Lines({carol, alice, bob});
  s.Touch("CarolSid3");
  struct Row {
    const char* cookie;
    int ret;
    const char* out;
    bool aliceGone;
  } rows[] = {
      {"id=bob", 1, "unset||1", false},
      {"id=AliceSid", 1, "unset||1", false},
      {"id=AliceSid1x", 1, "unset||1", false},
      {"id=AliceSid1", 1, "alice|alice|1", true},
  };
  for (const Row& row : rows) {
    vt::ChildResult r = Logout(s, row.cookie);
    ASSERT_TRUE(r.returned) << row.cookie << r.err;
    EXPECT_EQ(r.ret, row.ret) << row.cookie;
    EXPECT_EQ(r.out, row.out) << row.cookie;
    std::string expected = carol + "\n" + (row.aliceGone ? "" : alice + "\n") + bob + "\n";
    EXPECT_EQ(s.Content(), expected) << row.cookie;
    EXPECT_TRUE(s.HasTimeFile("CarolSid3")) << row.cookie;
  }
}

// Logout ends one session and is no sweep: every other line, garbage and a
// line too long for a record included, stays byte for byte.
TEST_F(MaintLogout, OtherLinesStayAsTheyWere) {
  const std::string tooLong = mt::Record("eve", "EveSid5", {{"extra", std::string(900, 'x')}});
  s.Lines({"garbage", tooLong, alice, "", bob});
  vt::ChildResult r = Logout(s, "id=AliceSid1");
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(s.Content(), "garbage\n" + tooLong + "\n\n" + bob + "\n");
}

// A garbled line holding a NUL byte stays whole too: cut at the NUL, it
// lost its newline and took the next session's line with it.
TEST_F(MaintLogout, LineWithNulByteStaysWhole) {
  const std::string nul("{\"host\": \"127.0.0.1\", \"name\": \"adm\0in\"}", 39);
  s.Lines({alice, nul, bob});
  vt::ChildResult r = Logout(s, "id=AliceSid1");
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(s.Content(), nul + "\n" + bob + "\n");
  EXPECT_TRUE(s.HasTimeFile("BobSid22"));
}

// An identifier with "../" never reaches a path: the file it would name
// outside the access-time directory stays.
TEST_F(MaintLogout, PathLikeIdentifiersReachNoPath) {
  const std::string victim = s.root.Path("/usr/velk/etc/private/session/victim");
  vt::WriteFile(victim, "keep", 0600);
  std::string planted = mt::Record("mallory", "../victim");
  s.Lines({planted, alice});
  for (const char* cookie : {"id=../victim", "id=..%2Fvictim", "id=../../session/victim"}) {
    vt::ChildResult r = Logout(s, cookie);
    ASSERT_TRUE(r.returned) << cookie << r.err;
    EXPECT_EQ(r.ret, 1) << cookie;
    EXPECT_EQ(vt::ReadFile(victim), "keep") << cookie;
  }
  EXPECT_EQ(s.Content(), planted + "\n" + alice + "\n");
}

TEST_F(MaintLogout, LogoutExTakesTheIdentifierFromTheCaller) {
  char user[1024] = "";
  EXPECT_EQ(VelkCgiLogoutEx(nullptr, "AliceSid1", user), 0);
  EXPECT_EQ(VelkCgiLogoutEx(&s.ctx, "AliceSid1", nullptr), 0);
  EXPECT_EQ(VelkCgiLogoutEx(&s.ctx, nullptr, user), 0);
  EXPECT_EQ(s.Content(), alice + "\n" + bob + "\n");
  ASSERT_EQ(VelkCgiLogoutEx(&s.ctx, "BobSid22", user), 1);
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(getenv("USERNAME"), "bob");
  EXPECT_EQ(s.Content(), alice + "\n");
  EXPECT_FALSE(s.HasTimeFile("BobSid22"));
  struct stat st;
  ASSERT_EQ(stat(s.SessFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MaintLogout, HasRecord) {
  struct Row {
    const char* cookie;
    int ret;
    const char* user;
  } rows[] = {
      {"id=BobSid22", 1, "bob"},
      {"", 0, ""},
      {"id=bob", 0, ""},
      {"id=../victim", 0, ""},
  };
  for (const Row& row : rows) {
    vt::ChildOptions opts;
    if (*row.cookie != '\0') opts.env.push_back({"HTTP_COOKIE", row.cookie});
    vt::ChildResult r = vt::RunChild(opts, [&] {
      VelkCgiLoadInCookies(&s.ctx);
      char buf[64] = "";
      int ret = VelkCgiHasRecord(&s.ctx, buf, sizeof buf);
      printf("%s", buf);
      return ret;
    });
    ASSERT_TRUE(r.returned) << row.cookie << r.err;
    EXPECT_EQ(r.ret, row.ret) << row.cookie;
    EXPECT_EQ(r.out, row.user) << row.cookie;
  }
  char buf[8];
  EXPECT_EQ(VelkCgiHasRecord(&s.ctx, buf, 0), 0);
  EXPECT_EQ(VelkCgiHasRecord(&s.ctx, nullptr, 8), 0);
  EXPECT_EQ(s.Content(), alice + "\n" + bob + "\n");
}

TEST_F(MaintLogout, SessionExistByIndex) {
  std::string tooLong = mt::Record("eve", "EveSid5", {{"extra", std::string(800, 'x')}});
  std::string nullName = R"({"host":"10.0.0.9","name":null,"id":"NullSid6","pos":"1"})";
  s.Lines({alice, tooLong, nullName, bob, "{'name':'trudy','id':'Sq1','host':'h','pos':'1'}"});
  struct Row {
    unsigned index;
    const char* value;
    int ret;
  } rows[] = {
      {1, "alice", 1},    {1, "bob", 1},          {1, "Alice", 0}, {1, "ali", 0},
      {2, "BobSid22", 1}, {0, "192.168.1.20", 1}, {5, "1", 1},     {13, "VELK.HUB.Web", 1},
      {1, "eve", 0},      {1, "trudy", 0},        {14, "", 0},     {16, "alice", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VelkCgiSessionExistByIndex(&s.ctx, row.index, row.value), row.ret)
        << "index " << row.index << " value '" << row.value << "'";
  }
  EXPECT_EQ(VelkCgiSessionExistByIndex(nullptr, 1, "alice"), 0);
  unlink(s.SessFile().c_str());
  s.root.ClearLog();
  EXPECT_EQ(VelkCgiSessionExistByIndex(&s.ctx, 1, "alice"), 0);
  ASSERT_FALSE(s.root.Log().empty());
  EXPECT_NE(s.root.Log().back().find("open session file["), std::string::npos);
}

}  // namespace

namespace {

// Sessions made by login itself: listed, then logged out, then gone; the
// removal by name finds them too.
TEST(MaintWithLogin, SessionsOfLoginAreListedAndEnded) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  vt::ChildOptions opts;
  opts.env = {{"REMOTE_ADDR", "192.168.1.30"}, {"REQUEST_METHOD", "GET"}};
  vt::ChildResult r = vt::RunChild(opts, [&] {
    LoginInfo who = {"alice", nullptr, nullptr, 0, 0};
    char sid1[100] = "", sid2[100] = "";
    if (VelkCgiLoginNoAuth(&s.ctx, sid1, sizeof sid1, &who) != 1) return 1;
    who.user = "bob";
    if (VelkCgiLoginNoAuth(&s.ctx, sid2, sizeof sid2, &who) != 1) return 2;
    ConnectionEntry* list = nullptr;
    int n = VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, &list);
    printf("%d:%s@%s:%d|", n, n > 0 ? list[0].user : "", n > 0 ? list[0].host : "",
           n > 0 ? list[0].kind : -1);
    free(list);
    char user[1024] = "";
    if (VelkCgiLogoutEx(&s.ctx, sid1, user) != 1) return 3;
    printf("%s|%d|", user, VelkCgiSessionExistByIndex(&s.ctx, 2, sid1));
    if (VelkCgiRemoveSessionByIndex(&s.ctx, 1, "bob") != 1) return 4;
    list = nullptr;
    n = VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, &list);
    free(list);
    printf("%d", n);
    return 0;
  });
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 0) << r.LogText();
  EXPECT_EQ(r.out, "2:alice@192.168.1.30:1|alice|0|0");
  EXPECT_EQ(s.Content(), "");
  EXPECT_EQ(vt::Sh("test -z \"$(ls -A " + std::string(s.ctx.szAccessTimeDir) + ")\""), 0);
}

}  // namespace
