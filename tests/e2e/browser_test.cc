// Headless Chromium (Debian's, driven by playwright-core from
// tests/e2e/browser/package-lock.json, installed into <build>/e2e-browser) signs in through the
// login form and uploads a file large enough to go in pieces, watching the progress bar; then
// walks through what an administrator and an ordinary user do, and what another site tries.
// Screenshots land in <build>/e2e-screenshots/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "site.h"
#include "support/root.h"

namespace {

// The driver's files are copied into the build tree at configure time
// (suite.cmake), and npm installs it there, never in the source tree.
std::string DriverDir() { return vt::BinaryDir() + "/e2e-browser"; }

// Installs the browser driver from the lock file when it is not there yet.
bool HaveDriver(std::string* why) {
  const std::string dir = DriverDir();
  const std::string mark = dir + "/node_modules/playwright-core/package.json";
  if (access(mark.c_str(), R_OK) == 0) return true;
  int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  int rc = 0;
  if (access(mark.c_str(), R_OK) != 0)
    rc = e2e::Run({"npm", "ci", "--prefix", dir, "--no-audit", "--no-fund"}, 240, "",
                  dir + "/npm.err");
  if (lock >= 0) close(lock);
  if (rc != 0) *why = "npm ci in " + dir + " failed: " + vt::ReadFile(dir + "/npm.err");
  return rc == 0;
}

// What of node, npm and Debian's chromium is missing from PATH ("" when
// nothing is).
std::string MissingPrograms() {
  std::string missing;
  for (const char* p : {"chromium", "node", "npm"})
    if (vt::Sh(std::string("command -v ") + p + " >/dev/null 2>&1") != 0)
      missing += std::string(missing.empty() ? "" : ", ") + p;
  return missing;
}

bool InCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

// The value of "key": in a flat JSON line (strings and numbers only).
std::string JsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (json[at] == '"') {
    size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

// Without a browser the tests cannot run: outside CI that is said and the
// test skipped, in CI (CI=true) it is a failure; and the driver must load.
// The caller returns when the test is skipped or failed.
void RequireBrowser() {
  if (std::string missing = MissingPrograms(); !missing.empty()) {
    if (InCi()) FAIL() << "the browser test needs " << missing << ", which PATH lacks (CI=true)";
    GTEST_SKIP() << "SKIPPED: the browser test needs " << missing
                 << " (Debian packages chromium, nodejs, npm), which PATH lacks; "
                    "skipped outside CI, a failure with CI=true";
  }
  std::string why;
  ASSERT_TRUE(HaveDriver(&why)) << why;
}

#define REQUIRE_BROWSER()                                                           \
  do {                                                                              \
    RequireBrowser();                                                               \
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return; \
  } while (0)

TEST(E2EBrowser, LoginFormAndUploadWithProgressBar) {
  REQUIRE_BROWSER();
  e2e::Site site;
  ASSERT_TRUE(site.ok());

  const std::string file = site.dir() + "/report-2026.bin";
  const size_t size = (10u << 20) + 777;  // above the page's 8 MiB: sent in pieces
  e2e::MakeDataFile(file, size, 42);
  const std::string shots = vt::BinaryDir() + "/e2e-screenshots";
  vt::MkdirP(shots);

  const std::string out = site.dir() + "/browser.out", err = site.dir() + "/browser.err";
  int rc = e2e::Run({"node", DriverDir() + "/login_upload.mjs", site.BaseUrl(), site.user(),
                     site.password(), file, shots},
                    240, out, err);
  const std::string seen = vt::ReadFile(out);
  EXPECT_EQ(rc, 0) << vt::ReadFile(err) << "\n" << seen << "\n" << site.Logs();

  EXPECT_EQ(JsonField(seen, "user"), site.user()) << seen;
  EXPECT_EQ(JsonField(seen, "role"), "admin");
  EXPECT_EQ(JsonField(seen, "bar"), "100");
  EXPECT_EQ(JsonField(seen, "listedSize"), std::to_string(size));
  EXPECT_NE(JsonField(seen, "status").find("Upload complete. report-2026.bin"), std::string::npos)
      << seen;
  // The bar moved through values between empty and full on its way.
  size_t list = seen.find("\"progress\":[");
  ASSERT_NE(list, std::string::npos) << seen;
  std::string values = seen.substr(list + 12, seen.find(']', list) - list - 12);
  int between = 0;
  size_t pos = 0;
  while (pos < values.size()) {
    int v = atoi(values.c_str() + pos);
    if (v > 0 && v < 100) ++between;
    size_t comma = values.find(',', pos);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  EXPECT_GE(between, 2) << "progress values seen: " << values;

  // The README's example, signed in: with the token, without, plain.
  const std::string hello = "hello " + site.user() + ", you asked for ";
  EXPECT_NE(seen.find("\"token\":[200,\"" + hello + "browser\\n\"]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"none\":[403,\"hello: send the request token"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"plain\":\"" + hello + "nothing\\n\""), std::string::npos) << seen;

  std::string why;
  EXPECT_TRUE(e2e::SameFile(file, site.Store(site.user()) + "/report-2026.bin", &why)) << why;
  for (const char* shot : {"login.png", "session.png", "upload-progress.png", "upload.png"})
    EXPECT_EQ(access((shots + "/" + shot).c_str(), R_OK), 0) << shot;
  // On request (never in CI) the README's two pictures are taken anew:
  //   VELKCGI_DOCS_SCREENSHOTS=1 ctest -R E2EBrowser.LoginFormAndUploadWithProgressBar
  if (getenv("VELKCGI_DOCS_SCREENSHOTS") != nullptr && !HasFailure()) {
    const std::string docs = vt::SourceDir() + "/docs/screenshots";
    vt::MkdirP(docs);
    for (const char* shot : {"session.png", "upload-progress.png"})
      EXPECT_EQ(e2e::Run({"cp", shots + "/" + shot, docs + "/" + shot}, 30), 0) << shot;
  }
  EXPECT_TRUE(site.SanitizerReports().empty()) << site.Logs();
}

// The value at a dotted path of a JSON document ("" when absent), as text:
// strings as they are, other values as JSON.
struct JsonDoc {
  explicit JsonDoc(const std::string& text) : root(json_tokener_parse(text.c_str())) {}
  ~JsonDoc() { json_object_put(root); }
  json_object* At(const std::string& dotted) const {
    json_object* at = root;
    size_t start = 0;
    while (at != nullptr && start <= dotted.size()) {
      size_t dot = dotted.find('.', start);
      std::string key = dotted.substr(start, dot == std::string::npos ? dot : dot - start);
      json_object* next = nullptr;
      if (!json_object_object_get_ex(at, key.c_str(), &next)) return nullptr;
      at = next;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return at;
  }
  std::string Text(const std::string& dotted) const {
    json_object* v = At(dotted);
    if (v == nullptr) return "";
    return json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                    : json_object_to_json_string(v);
  }
  std::vector<std::string> List(const std::string& dotted) const {
    std::vector<std::string> out;
    json_object* v = At(dotted);
    if (v == nullptr || !json_object_is_type(v, json_type_array)) return out;
    for (size_t i = 0; i < json_object_array_length(v); ++i)
      out.push_back(json_object_get_string(json_object_array_get_idx(v, i)));
    return out;
  }
  json_object* root;
};

// The administrator's and the user's walk, with the programs run by
// lighttpd's mod_cgi and, where velkwarm is built, by velkwarm behind
// lighttpd (the warm demo).
class E2EBrowserWays : public ::testing::TestWithParam<e2e::Serve> {};

TEST_P(E2EBrowserWays, AdministratorAndUserAsTheyUseTheDemo) {
  REQUIRE_BROWSER();
  const bool warm = GetParam() != e2e::Serve::kCgi;
  e2e::Site site(GetParam());
  ASSERT_TRUE(site.ok());
  if (warm) {
    // Through velkwarm only: the executables in the document root cannot run.
    for (const char* prog : {"index", "session", "upload", "logout", "admin"})
      ASSERT_EQ(0, chmod((site.dir() + "/www/" + prog + ".cgi").c_str(), 0644));
  }
  const std::string shots = vt::BinaryDir() + "/e2e-screenshots" + (warm ? "/warm" : "");
  vt::MkdirP(shots);
  const std::string out = site.dir() + "/flows.out", err = site.dir() + "/flows.err";
  int rc = e2e::Run({"node", DriverDir() + "/admin_flows.mjs", site.BaseUrl(), site.user(),
                     site.guest(), site.otp_user(), site.password(), "12345678901234567890", shots},
                    280, out, err);
  const std::string text = vt::ReadFile(out);
  ASSERT_EQ(rc, 0) << vt::ReadFile(err) << "\n" << text << "\n" << site.Logs();
  JsonDoc seen(text);
  ASSERT_NE(seen.root, nullptr) << text;

  // Uploads: every click starts with a clean message, and the message names
  // the file as stored, which is the name as sent.
  const std::string first = "Grüße – <b>fett<b> & \"Zitat\".txt";
  const std::string second = "Cafe\xcc\x81 menu.bin";  // decomposed, kept so
  EXPECT_EQ(seen.Text("uploads.noFile"), "Choose a file first.");
  EXPECT_EQ(seen.Text("uploads.first"), "Upload complete. " + first);
  EXPECT_EQ(seen.Text("uploads.during"), "") << "the first upload's message stays";
  EXPECT_EQ(seen.Text("uploads.second"), "Upload complete. " + second);
  EXPECT_EQ(seen.Text("uploads.noFileAfter"), "Choose a file first.");
  std::vector<std::string> listed = seen.List("uploads.listed");
  EXPECT_NE(std::find(listed.begin(), listed.end(), first), listed.end()) << text;
  EXPECT_NE(std::find(listed.begin(), listed.end(), second), listed.end()) << text;
  struct stat st;
  EXPECT_EQ(stat((site.Store(site.user()) + "/" + first).c_str(), &st), 0) << first;
  EXPECT_EQ(st.st_size, 200000);
  EXPECT_EQ(stat((site.Store(site.user()) + "/" + second).c_str(), &st), 0) << second;
  EXPECT_EQ(st.st_size, 3 << 20);

  // The session cookie: out of the page script's reach, not sent along by
  // other sites' forms.
  const std::string set_cookie = seen.Text("cookie.setCookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos) << set_cookie;
  EXPECT_EQ(seen.Text("cookie.scriptSees").find("id="), std::string::npos);
  EXPECT_EQ(seen.Text("cookie.jar"), "[ { \"httpOnly\": true, \"sameSite\": \"Lax\" } ]");

  // A plain link to the logout changes nothing.
  EXPECT_EQ(seen.Text("logoutGet.status"), "405");
  EXPECT_EQ(seen.Text("logoutGet.stillUser"), site.user());

  // The one-time-code step is a note and keeps what was typed.
  EXPECT_EQ(seen.Text("otp.noteClass"), "note");
  EXPECT_EQ(seen.Text("otp.error"), "false");
  EXPECT_EQ(seen.Text("otp.user"), site.otp_user());
  EXPECT_EQ(seen.Text("otp.passwordKept"), "true");
  EXPECT_EQ(seen.Text("otp.hints"), "0");
  EXPECT_EQ(seen.Text("otp.signedIn"), site.otp_user());

  // An ordinary user sees only his own sessions and no administration.
  std::vector<std::string> users = seen.List("guest.users");
  EXPECT_FALSE(users.empty());
  for (const std::string& u : users) EXPECT_EQ(u, site.guest());
  EXPECT_EQ(seen.Text("guest.adminLink"), "false");
  EXPECT_EQ(seen.Text("guest.adminStatus"), "403");
  EXPECT_EQ(seen.Text("guest.adminShowsSessions"), "false");

  // The administrator ends the user's session: its next request goes to
  // the login page.
  EXPECT_EQ(seen.Text("endGuest.rowsBefore"), "1");
  EXPECT_EQ(seen.Text("endGuest.idShown"), "false");
  EXPECT_EQ(seen.Text("endGuest.note"), "The session was ended.");
  EXPECT_EQ(seen.Text("endGuest.rowsAfter"), "0");
  EXPECT_EQ(seen.Text("endGuest.guestLandsOn"), "/index.cgi");
  EXPECT_EQ(seen.Text("endGuest.guestSeesForm"), "true");

  // Blocked after five failures, unblocked by the administrator.
  EXPECT_EQ(seen.Text("unblock.why"), "blocked");
  EXPECT_EQ(seen.Text("unblock.listed"), "[ \"127.0.0.1\" ]");
  // The administrator's event list names each failure's reason, the newest
  // first: the refusal of the blocked address, then five wrong passwords.
  std::vector<std::string> failures = seen.List("unblock.failures");
  ASSERT_GE(failures.size(), 6u) << text;
  EXPECT_EQ(failures[0], "sign-in failed: address blocked (-3)");
  for (size_t i = 1; i <= 5; ++i)
    EXPECT_EQ(failures[i], "sign-in failed: wrong user name or password (-2)") << i;
  EXPECT_EQ(seen.Text("unblock.note"), "The address was unblocked.");
  EXPECT_EQ(seen.Text("unblock.listedAfter"), "[ ]");
  EXPECT_EQ(seen.Text("unblock.signedIn"), site.guest());

  // Another site's form is refused and stores nothing: SameSite=Lax keeps
  // the cookie away from it (401); without the cookie's help the missing
  // token would (403, E2EUpload.UploadWithoutTheTokenStoresNothing).
  EXPECT_EQ(seen.Text("crossSite.status"), "401") << seen.Text("crossSite.body");
  EXPECT_NE(stat((site.Store(site.user()) + "/forged.txt").c_str(), &st), 0);
  EXPECT_EQ(seen.Text("crossSite.stillUser"), site.user());

  for (const char* shot :
       {"upload-utf8.png", "upload-second.png", "login-otp.png", "guest-session.png",
        "guest-admin-403.png", "admin.png", "admin-blocked.png", "cross-site.png"})
    EXPECT_EQ(access((shots + "/" + shot).c_str(), R_OK), 0) << shot;
  EXPECT_TRUE(site.SanitizerReports().empty()) << site.Logs();
}

// Passkeys with Chromium's virtual authenticator: the pages are opened as
// http://localhost:PORT, the one allowed origin (the site's login settings),
// and from two origins that are not allowed.
TEST_P(E2EBrowserWays, PasskeySignInWithoutPasswordAndInPlaceOfTheCode) {
  REQUIRE_BROWSER();
  const bool warm = GetParam() != e2e::Serve::kCgi;
  e2e::Site site(GetParam());
  ASSERT_TRUE(site.ok());
  if (warm) {
    for (const char* prog : {"index", "session", "logout", "admin", "passkey"})
      ASSERT_EQ(0, chmod((site.dir() + "/www/" + prog + ".cgi").c_str(), 0644));
  }
  const std::string ip = site.BaseUrl();  // http://127.0.0.1:PORT
  const std::string port = ip.substr(ip.rfind(':') + 1);
  const std::string base = "http://localhost:" + port;
  // Another name of the same server: Chromium resolves every name below
  // "localhost" to the loopback address, and allows WebAuthn there.
  const std::string other = "http://pk-other.localhost:" + port;
  const std::string shots = vt::BinaryDir() + "/e2e-screenshots" + (warm ? "/warm" : "");
  vt::MkdirP(shots);
  const std::string out = site.dir() + "/passkeys.out", err = site.dir() + "/passkeys.err";
  int rc = e2e::Run({"node", DriverDir() + "/passkeys.mjs", base, other, ip, site.user(),
                     site.otp_user(), site.password(), "12345678901234567890", shots},
                    240, out, err);
  const std::string text = vt::ReadFile(out);
  ASSERT_EQ(rc, 0) << vt::ReadFile(err) << "\n" << text << "\n" << site.Logs();
  JsonDoc seen(text);
  ASSERT_NE(seen.root, nullptr) << text;

  // Added on the session page, then a sign-in with it alone.
  EXPECT_EQ(seen.List("admin.listed"), std::vector<std::string>{"Laptop"}) << text;
  EXPECT_EQ(seen.Text("admin.onAuthenticator"), "1");
  EXPECT_EQ(seen.Text("admin.signedIn"), site.user());
  EXPECT_EQ(seen.Text("admin.role"), "admin");
  EXPECT_EQ(seen.List("admin.adminList"), std::vector<std::string>{site.user() + ":Laptop"});

  // The account with one-time codes: its password, then the passkey in
  // the code's place.
  EXPECT_EQ(seen.List("otp.listed"), std::vector<std::string>{"Phone"}) << text;
  EXPECT_EQ(seen.Text("otp.step"), "-5");
  EXPECT_EQ(seen.Text("otp.signedIn"), site.otp_user());
  EXPECT_EQ(seen.Text("otp.leftOnAuthenticator"), "1");

  // The demo's pages relayed from another port of localhost (a look-alike
  // site in front of the real one): the browser signs for the relying party
  // "localhost", and the library refuses the answer (-2) for its origin.
  const std::string relay = seen.Text("relayOrigin");
  EXPECT_EQ(relay.rfind("http://localhost:", 0), 0u) << text;
  EXPECT_NE(relay, base);
  EXPECT_EQ(seen.Text("relay.error"), "-2") << text;
  EXPECT_EQ(seen.Text("relay.url"), "/index.cgi");
  const std::string log = vt::ReadFile(site.dir() + "/log/velkcgi.log");
  EXPECT_NE(log.find("origin " + relay + " is not allowed"), std::string::npos) << log;
  // Another name below localhost, and the address: the browser itself
  // refuses the relying party "localhost" there, before anything is signed.
  for (const char* way : {"other", "ip"}) {
    EXPECT_EQ(seen.Text(std::string(way) + ".error"), "SecurityError") << way << ": " << text;
    EXPECT_EQ(seen.Text(std::string(way) + ".url"), "/index.cgi") << way;
  }
  EXPECT_EQ(seen.Text("afterOthers"), site.user());

  // Removed by the administrator: the authenticator still holds it, the
  // library knows it no more.
  EXPECT_EQ(seen.List("removed.adminList"), std::vector<std::string>{site.otp_user()}) << text;
  EXPECT_EQ(seen.Text("removed.onAuthenticator"), "1");
  EXPECT_EQ(seen.Text("removed.afterRemove.error"), "-2") << text;
  EXPECT_EQ(seen.Text("removed.afterRemove.url"), "/index.cgi");

  for (const char* shot : {"passkey-session.png", "passkey-admin.png", "passkey-otp-step.png"})
    EXPECT_EQ(access((shots + "/" + shot).c_str(), R_OK), 0) << shot;
  EXPECT_TRUE(site.SanitizerReports().empty()) << site.Logs();
}

std::vector<e2e::Serve> BrowserWays() {
  if (VELKCGI_E2E_WARM_SERVER[0] == '\0') return {e2e::Serve::kCgi};
  return {e2e::Serve::kCgi, e2e::Serve::kWarmLighttpd};
}

INSTANTIATE_TEST_SUITE_P(Ways, E2EBrowserWays, ::testing::ValuesIn(BrowserWays()),
                         [](const ::testing::TestParamInfo<e2e::Serve>& info) {
                           return info.param == e2e::Serve::kCgi ? "LighttpdCgi" : "WarmLighttpd";
                         });

}  // namespace
