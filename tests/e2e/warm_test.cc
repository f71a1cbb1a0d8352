// The demo's flows through each way of running the programs: exec'd per
// request by lighttpd's mod_cgi, and forked per request by velkwarm behind
// lighttpd's mod_fastcgi and behind nginx. Every way gives the same pages,
// cookies, stored files and store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "site.h"
#include "support/root.h"

namespace {

using e2e::JarSession;
using e2e::Response;
using e2e::Serve;
using e2e::Site;

// Builds a new site for each test and serving mode, so no sessions or stored files carry over from
// one to the next.
class E2EServe : public ::testing::TestWithParam<Serve> {
 protected:
  E2EServe() : site_(GetParam()) {}
  void TearDown() override {
    // Checked while site_ still exists, as its destructor may remove the logs. A report found here
    // counts as a test failure, which also makes the destructor keep the directory.
    EXPECT_TRUE(site_.SanitizerReports().empty()) << site_.Logs();
    if (HasFailure()) std::cerr << site_.Logs();
  }
  Site site_;
};

// Walks one session from login to logout in a single test, because the steps build on each other:
// the jar carries the cookie, and sid, token and the session store file are used to the end.
TEST_P(E2EServe, LoginSessionPageUploadsLogout) {
  ASSERT_TRUE(site_.ok());
  if (GetParam() != Serve::kCgi) {
    // Through velkwarm only: the executables in the document root cannot run.
    for (const char* prog : {"index", "session", "upload", "logout", "admin", "hello"})
      ASSERT_EQ(0, chmod((site_.dir() + "/www/" + prog + ".cgi").c_str(), 0644));
  }
  const std::string jar = site_.dir() + "/flow.jar";
  Response form = site_.Curl("/", {}, jar);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("id=\"login-form\""), std::string::npos) << form.body;

  // Same user and jar, password one character too long: a refused login shows the page again with
  // 200, where an accepted one redirects with 303.
  Response wrong = site_.Login(site_.user(), site_.password() + "x", jar);
  EXPECT_EQ(wrong.status, 200);
  EXPECT_FALSE(wrong.HasCookie("id"));

  Response login = site_.Login(site_.user(), site_.password(), jar);
  ASSERT_EQ(login.status, 303) << login.headers << login.body;
  EXPECT_EQ(login.Header("Location"), "/session.cgi");
  const std::string sid = JarSession(jar);
  // Fatal on purpose: searching for an empty string succeeds at position 0, so the store checks
  // below would prove nothing.
  ASSERT_FALSE(sid.empty());
  const std::string token = login.Header("X-VELK-TOKEN");
  ASSERT_FALSE(token.empty()) << login.headers;
  const std::string store = site_.dir() + "/root/usr/velk/etc/private/session/current.users";
  // With the quotes around it the id has to match as a whole, not as part of a longer one.
  EXPECT_NE(vt::ReadFile(store).find("\"" + sid + "\""), std::string::npos);

  Response page = site_.Curl("/session.cgi", {}, jar);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<dd id=\"user\">" + site_.user() + "</dd>"), std::string::npos)
      << page.body;

  // The README's example, with the token and without.
  Response hello = site_.Curl("/hello.cgi?page=2", {"-H", "X-VELK-TOKEN: " + token}, jar);
  EXPECT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.body, "hello " + site_.user() + ", you asked for 2\n");
  // Same address and same session as above, so the missing token header alone accounts for the
  // 403.
  EXPECT_EQ(site_.Curl("/hello.cgi?page=2", {}, jar).status, 403);

  // A whole file in one post, then one in slices.
  const std::string file = site_.dir() + "/one.bin";
  e2e::MakeDataFile(file, 5u << 20, 3);
  Response one = site_.Curl(
      "/upload.cgi?format=json",
      {"-H", "X-VELK-TOKEN: " + token, "-F", "file=@" + file + ";filename=one.bin"}, jar);
  EXPECT_EQ(one.status, 200) << one.body;
  std::string why;
  EXPECT_TRUE(e2e::SameFile(file, site_.Store(site_.user()) + "/one.bin", &why)) << why;

  const std::string whole = site_.dir() + "/whole.bin";
  // 2098151 bytes make three slices, at offsets 0, 1048576 and 2097152, the last of 999 bytes. The
  // short tail exercises an end that does not fall on a slice border.
  const size_t piece = 1u << 20, size = 2 * piece + 999;
  e2e::MakeDataFile(whole, size, 9);
  const std::string data = vt::ReadFile(whole);
  for (size_t offset = 0; offset < size; offset += piece) {
    const size_t length = std::min(piece, size - offset);
    const bool last = offset + length == size;
    const std::string part = site_.dir() + "/part." + std::to_string(offset);
    vt::WriteFile(part, std::string_view(data).substr(offset, length));
    // The slice_id, total size and file name stay the same through the loop; only the offset, the
    // data and the end mark change, and the mark is "true" for the third slice alone.
    Response r =
        site_.Curl("/upload.cgi?format=json&slice_id=warm-1&offset=" + std::to_string(offset),
                   {"-H", "X-VELK-TOKEN: " + token, "-H", "X-Type-Name: SLICEUPLOAD", "-H",
                    "X-File-Size: " + std::to_string(size), "-H",
                    std::string("X-File-Chunk-End: ") + (last ? "true" : "false"), "-F",
                    "file=@" + part + ";filename=sliced.bin"},
                   jar);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_TRUE(e2e::SameFile(whole, site_.Store(site_.user()) + "/sliced.bin", &why)) << why;

  // The administration page: a second session of the administrator is
  // listed there and ended from its form.
  const std::string other_jar = site_.dir() + "/other.jar";
  // A jar of its own makes this a second session beside the first; logging in with the first jar
  // would replace the cookie the rest of the test needs.
  ASSERT_EQ(site_.Login(site_.user(), site_.password(), other_jar).status, 303);
  const std::string other = JarSession(other_jar);
  Response admin = site_.Curl("/admin.cgi", {}, jar);
  EXPECT_EQ(admin.status, 200) << admin.headers << admin.body;
  EXPECT_NE(admin.body.find("<tr class=\"session own\""), std::string::npos) << admin.body;
  // The quote right after "session" leaves out the row marked "session own", so the handle
  // captured is that of the other session.
  std::smatch handle;
  ASSERT_TRUE(std::regex_search(admin.body, handle,
                                std::regex("<tr class=\"session\" data-handle=\"([0-9a-f]+)\"")))
      << admin.body;
  // The token goes as the form field VelkToken here, as a browser would post it, not in the header
  // used elsewhere.
  Response ended = site_.Curl("/admin.cgi",
                              {"--data-urlencode", "VelkToken=" + token, "-d", "action=end", "-d",
                               "session=" + handle[1].str()},
                              jar);
  EXPECT_EQ(ended.status, 303) << ended.body;
  EXPECT_EQ(ended.Header("Location"), "/admin.cgi?done=ended");
  EXPECT_EQ(vt::ReadFile(store).find(other), std::string::npos);
  // The administrator's own session has to outlive the ending of the other one.
  EXPECT_NE(vt::ReadFile(store).find(sid), std::string::npos);

  Response logout = site_.Curl("/logout.cgi", {"-d", "", "-H", "X-VELK-TOKEN: " + token}, jar);
  EXPECT_EQ(logout.status, 303);
  EXPECT_EQ(vt::ReadFile(store).find(sid), std::string::npos);
  // The old id is sent by hand and without the jar, so the check does not depend on what the
  // logout did to the cookie: the server itself has to refuse it.
  Response refused = site_.Curl("/session.cgi", {"-H", "Cookie: id=" + sid});
  EXPECT_EQ(refused.body.find("id=\"user\""), std::string::npos);
}

// velkwarm's ways only where it was built (VELKCGI_BUILD_WARM).
std::vector<Serve> Ways() {
  if (VELKCGI_E2E_WARM_SERVER[0] == '\0') return {Serve::kCgi};
  return {Serve::kCgi, Serve::kWarmLighttpd, Serve::kWarmNginx};
}

// The names become part of the test names, where gtest wants letters, digits or underscores and no
// duplicates. A further Serve value needs its own case, since the default would name it WarmNginx
// a second time.
INSTANTIATE_TEST_SUITE_P(Ways, E2EServe, ::testing::ValuesIn(Ways()),
                         [](const ::testing::TestParamInfo<Serve>& info) {
                           switch (info.param) {
                             case Serve::kCgi:
                               return "LighttpdCgi";
                             case Serve::kWarmLighttpd:
                               return "WarmLighttpd";
                             default:
                               return "WarmNginx";
                           }
                         });

}  // namespace
