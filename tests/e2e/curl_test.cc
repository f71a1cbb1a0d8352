// End to end through a real web server: lighttpd runs the sample CGI programs
// (built against the installed library with pkg-config) and curl plays the
// browser. Every test has a site and a server of its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "site.h"
#include "support/root.h"

namespace {

using e2e::JarSession;
using e2e::Response;
using e2e::Site;

class E2E : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the body early. A sanitizer report fails a test whose answers
  // all looked right, and since that check comes before HasFailure(), it also gets the logs
  // printed.
  void TearDown() override {
    std::vector<std::string> reports = site_.SanitizerReports();
    EXPECT_TRUE(reports.empty()) << "a CGI program tripped the sanitizers:\n" << site_.Logs();
    if (HasFailure()) std::cerr << site_.Logs();
  }
  // Only forms a path inside the site's directory. Two names give two independent cookie stores,
  // as two browsers would have; tests that need no cookies kept pass an empty jar instead.
  std::string Jar(const std::string& name) const { return site_.dir() + "/" + name + ".jar"; }

  Site site_;
};

// The redirect is a script in a page with status 200, so the status alone cannot tell it from a
// session page that opened. The searched text stops before any query string, so it matches a plain
// /index.cgi as well as one followed by ?error=...
bool IsLoginRedirect(const Response& r) {
  return r.status == 200 &&
         r.body.find("top.window.location.replace(\"/index.cgi") != std::string::npos;
}

TEST_F(E2E, LoginSessionPageLogoutThenRefused) {
  ASSERT_TRUE(site_.ok());
  const std::string jar = Jar("demo");

  Response form = site_.Curl("/", {}, jar);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("id=\"login-form\""), std::string::npos) << form.body;

  Response login = site_.Login(site_.user(), site_.password(), jar);
  EXPECT_EQ(login.status, 303) << login.headers << login.body;
  EXPECT_EQ(login.Header("Location"), "/session.cgi");
  EXPECT_TRUE(login.HasCookie("id")) << login.headers;
  EXPECT_EQ(login.headers.find("expires="), std::string::npos);  // a browser-session cookie
  const std::string sid = JarSession(jar);
  ASSERT_FALSE(sid.empty());
  // The session store is the demo root's, not the machine's.
  const std::string store = site_.dir() + "/root/usr/velk/etc/private/session/current.users";
  EXPECT_NE(vt::ReadFile(store).find("\"" + sid + "\""), std::string::npos) << store;

  Response page = site_.Curl("/session.cgi", {}, jar);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<dd id=\"user\">" + site_.user() + "</dd>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("data-role=\"admin\""), std::string::npos);
  EXPECT_NE(page.body.find("data-lang=\"enu\">English"), std::string::npos);
  EXPECT_NE(page.body.find("Current connections"), std::string::npos);
  // The connection list shows this session: the user from the loopback address.
  EXPECT_NE(
      page.body.find("<tr class=\"connection\"><td>" + site_.user() + "</td><td>127.0.0.1</td>"),
      std::string::npos)
      << page.body;

  // The login asked for a request token; the session page carries it in a
  // hidden field of its forms, never in an address (where it would reach
  // the access log and the next page's Referer), and every change must
  // present it. The same holds for the upload and administration pages.
  const std::string token = login.Header("X-VELK-TOKEN");
  ASSERT_FALSE(token.empty()) << login.headers;
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/logout.cgi\"><input type=\"hidden\" "
                           "name=\"VelkToken\" value=\"" +
                           token + "\">"),
            std::string::npos)
      << page.body;
  for (const char* path : {"/session.cgi", "/upload.cgi", "/admin.cgi"}) {
    Response other = path == std::string("/session.cgi") ? page : site_.Curl(path, {}, jar);
    EXPECT_EQ(other.status, 200) << path;
    EXPECT_EQ(other.body.find("VelkToken="), std::string::npos) << path << "\n" << other.body;
  }

  // A link, an image or another site's form cannot log the user out.
  struct Refused {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const Refused refused_logouts[] = {
      {"GET", {}, 405},
      {"GET with the token", {"-H", "X-VELK-TOKEN: " + token}, 405},
      {"POST without the token", {"-d", ""}, 403},
      {"POST with another token", {"-d", "", "-H", "X-VELK-TOKEN: x" + token}, 403},
      {"a form with another token", {"--data-urlencode", "VelkToken=x" + token}, 403},
  };
  for (const Refused& r : refused_logouts) {
    Response kept = site_.Curl("/logout.cgi", r.args, jar);
    EXPECT_EQ(kept.status, r.status) << r.what << "\n" << kept.headers << kept.body;
    EXPECT_FALSE(kept.HasCookie("id")) << r.what;
    EXPECT_NE(vt::ReadFile(store).find("\"" + sid + "\""), std::string::npos) << r.what;
  }

  // The page's form, as a browser sends it: the token in its body.
  Response logout = site_.Curl("/logout.cgi", {"--data-urlencode", "VelkToken=" + token}, jar);
  EXPECT_EQ(logout.status, 303) << logout.body;
  EXPECT_EQ(logout.Header("Location"), "/index.cgi?logout=1");
  EXPECT_TRUE(logout.HasCookie("id"));  // the deleted cookie
  EXPECT_TRUE(JarSession(jar).empty());
  EXPECT_EQ(vt::ReadFile(store).find(sid), std::string::npos);

  // The old cookie no longer opens the session page: the session is gone
  // from the store, not only from the browser.
  Response refused = site_.Curl("/session.cgi", {"-H", "Cookie: id=" + sid});
  EXPECT_TRUE(IsLoginRedirect(refused)) << refused.body;
  EXPECT_EQ(refused.body.find("id=\"user\""), std::string::npos);

  Response note = site_.Curl("/index.cgi?logout=1", {});
  EXPECT_NE(note.body.find("You have been logged out."), std::string::npos);
}

TEST_F(E2E, TimedOutSessionGoesToLoginWithANote) {
  ASSERT_TRUE(site_.ok());
  const std::string jar = Jar("timeout");
  ASSERT_EQ(site_.Login(site_.user(), site_.password(), jar).status, 303);
  // The session's last activity is the access time of its file in the store;
  // move it 16 minutes back (the demo's time-out is 15).
  const std::string file = site_.dir() + "/root/usr/velk/etc/private/session/" +
                           "current.users.access.time/" + JarSession(jar);
  // The first entry is the access time, the second the modification time, which UTIME_OMIT leaves
  // as it is. 16 minutes are 960 seconds against a limit of 900, so the session is a full minute
  // past it however fast the test runs.
  struct timespec times[2] = {{time(nullptr) - 16 * 60, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;

  Response page = site_.Curl("/session.cgi", {}, jar);
  EXPECT_NE(page.body.find("location.replace(\"/index.cgi?error=error_timeout"), std::string::npos)
      << page.body;
  // curl does not run the script that would move a browser on, so the test asks for the target
  // address itself to see the note.
  Response note = site_.Curl("/index.cgi?error=error_timeout&service_type=0", {});
  EXPECT_NE(note.body.find("Your session has expired. Please sign in again."), std::string::npos)
      << note.body;
}

TEST_F(E2E, OrdinaryUserGetsTheUserRoleAndCanBeRemembered) {
  ASSERT_TRUE(site_.ok());
  const std::string jar = Jar("guest");
  Response login =
      site_.Login(site_.guest(), site_.password(), jar, {"--data-urlencode", "rememberme=1"});
  ASSERT_EQ(login.status, 303);
  // "Remember me" keeps the cookie for 30 days.
  EXPECT_NE(login.headers.find(";expires="), std::string::npos) << login.headers;
  Response page = site_.Curl("/session.cgi", {}, jar);
  EXPECT_NE(page.body.find("<dd id=\"user\">" + site_.guest() + "</dd>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("data-role=\"user\""), std::string::npos);
}

TEST_F(E2E, WithoutSessionEveryPageSendsToLogin) {
  ASSERT_TRUE(site_.ok());
  struct Case {
    const char* path;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/session.cgi", {}},
      {"/session.cgi", {"-H", "Cookie: id=not-a-session"}},
      {"/upload.cgi", {}},
  };
  for (const Case& c : cases) {
    Response r = site_.Curl(c.path, c.args);
    // The label takes args[1], the value that follows "-H". A case therefore needs either no
    // arguments or at least two; a single one would be read past its end.
    EXPECT_TRUE(IsLoginRedirect(r)) << c.path << " " << (c.args.empty() ? "" : c.args[1]) << "\n"
                                    << r.body;
  }
  // An upload without a session is refused before its body is read.
  const std::string file = site_.dir() + "/small.bin";
  e2e::MakeDataFile(file, 1000, 1);
  // The same program that sends a GET to the login page answers a POST with a plain 401. The stat
  // afterwards must fail, which shows that no file of that name reached the user's store.
  Response post = site_.Curl("/upload.cgi", {"-F", "file=@" + file});
  EXPECT_EQ(post.status, 401) << post.body;
  struct stat st;
  EXPECT_NE(stat((site_.Store(site_.user()) + "/small.bin").c_str(), &st), 0);
}

// hello.cgi is the README's example, built from the README's text: signed
// in, a plain load is excused by the white list, a query needs the token,
// and a missing token is told apart from a missing session.
TEST_F(E2E, ReadmeExampleGreetsASignedInUserWithTheToken) {
  ASSERT_TRUE(site_.ok());
  const std::string jar = Jar("hello");
  Response login = site_.Login(site_.guest(), site_.password(), jar);
  ASSERT_EQ(login.status, 303) << login.body;
  const std::string token = login.Header("X-VELK-TOKEN");
  ASSERT_FALSE(token.empty()) << login.headers;
  const std::string hello = "hello " + site_.guest() + ", you asked for ";
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;  // "" for the sign-in page
  };
  const Case cases[] = {
      {"plain load (white list)", "/hello.cgi", {}, 200, hello + "nothing\n"},
      {"query with the token",
       "/hello.cgi?page=1",
       {"-H", "X-VELK-TOKEN: " + token},
       200,
       hello + "1\n"},
      {"query without the token",
       "/hello.cgi?page=1",
       {},
       403,
       "hello: send the request token (header X-VELK-TOKEN)\n"},
      {"query with another token",
       "/hello.cgi?page=1",
       {"-H", "X-VELK-TOKEN: x" + token},
       403,
       "hello: send the request token (header X-VELK-TOKEN)\n"},
  };
  for (const Case& c : cases) {
    Response r = site_.Curl(c.path, c.args, jar);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers << r.body;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  // Without a session: the sign-in page, with the token or not.
  for (const char* path : {"/hello.cgi", "/hello.cgi?page=1"}) {
    Response r = site_.Curl(path, {"-H", "X-VELK-TOKEN: " + token});
    EXPECT_TRUE(IsLoginRedirect(r)) << path << "\n" << r.body;
  }
}

TEST_F(E2E, LoginMessagesInThePageLanguage) {
  ASSERT_TRUE(site_.ok());
  struct Case {
    const char* accept_language;
    const char* title;
    const char* wrong_password;
  };
  const Case cases[] = {
      {"en-US,en;q=0.9", "Sign in", "The user name or the password is wrong."},
      {"de-DE,de;q=0.8", "Anmelden", "Benutzername oder Passwort ist falsch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept_language);
    const std::vector<std::string> lang = {"-H",
                                           std::string("Accept-Language: ") + c.accept_language};
    Response form = site_.Curl("/index.cgi", lang);
    EXPECT_NE(form.body.find(std::string("<h2>") + c.title + "</h2>"), std::string::npos)
        << form.body;
    Response wrong = site_.Login(site_.guest(), "not-the-password", "", lang);
    EXPECT_EQ(wrong.status, 200);
    EXPECT_FALSE(wrong.HasCookie("id"));
    EXPECT_NE(wrong.body.find(std::string("data-code=\"-2\">") + c.wrong_password),
              std::string::npos)
        << wrong.body;
  }
  // The session page speaks the browser's language too.
  const std::string jar = Jar("ger");
  ASSERT_EQ(site_.Login(site_.user(), site_.password(), jar).status, 303);
  // The login was made without this header, so the German page shows that the language follows the
  // request at hand and is not fixed when the session starts.
  Response page = site_.Curl("/session.cgi", {"-H", "Accept-Language: de"}, jar);
  EXPECT_NE(page.body.find("data-lang=\"ger\">Deutsch"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Aktuelle Verbindungen"), std::string::npos);
}

// The code an authenticator shows for the key at time t (RFC 6238 with
// HMAC-SHA1, 30-second steps, 6 digits).
std::string Totp(const std::string& key, time_t t) {
  unsigned char counter[8];
  uint64_t step = static_cast<uint64_t>(t) / 30;
  // Fills the counter from its last byte backwards, which gives the big-endian order the standard
  // asks for whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i, step >>= 8) counter[i] = static_cast<unsigned char>(step);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &len);
  // SHA-1 gives 20 bytes, so this is the low half of byte 19, a value from 0 to 15. The four bytes
  // read from there end at index 18 at the latest, inside the result.
  int off = mac[len - 1] & 0x0f;
  // Masking the top bit keeps the number below 2^31, so signed and unsigned arithmetic agree on
  // the remainder.
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) |
                 (mac[off + 2] << 8) | mac[off + 3];
  char code[8];
  // The zero padding matters: a remainder of 42 must become "000042", since the code is sent and
  // compared as text. Six digits and the terminator fit into the eight bytes.
  snprintf(code, sizeof code, "%06u", bin % 1000000u);
  return code;
}

TEST_F(E2E, OneTimeCodeWhenTheAccountHasOne) {
  ASSERT_TRUE(site_.ok());
  // Site::kOtpSecret is the base32 form of this key (RFC 6238's test key).
  const std::string key = "12345678901234567890";
  const std::string user = site_.otp_user();

  Response none = site_.Login(user, site_.password(), "");
  EXPECT_FALSE(none.HasCookie("id"));
  EXPECT_NE(none.body.find("data-code=\"-5\">Enter the one-time code"), std::string::npos)
      << none.body;
  EXPECT_NE(none.body.find("<label id=\"otp-row\">"), std::string::npos);  // no longer hidden

  const time_t now = time(nullptr);
  std::string wrong = "000000";
  while (wrong == Totp(key, now - 30) || wrong == Totp(key, now) || wrong == Totp(key, now + 30))
    wrong[5]++;
  Response bad = site_.Login(user, site_.password(), "", {"--data-urlencode", "otp_code=" + wrong});
  EXPECT_FALSE(bad.HasCookie("id"));
  EXPECT_NE(bad.body.find("data-code=\"-6\">The one-time code is wrong."), std::string::npos)
      << bad.body;

  // The code `scripts/demo.sh --code` prints (examples/server/totp.sh) is
  // the authenticator's, at RFC 6238's test times and now; the sign-in
  // takes it.
  auto script_code = [&](const std::string& secret, const std::string& when) {
    const std::string out = site_.dir() + "/totp.out";
    std::vector<std::string> argv = {"sh", vt::SourceDir() + "/examples/server/totp.sh", secret};
    if (!when.empty()) argv.push_back(when);
    EXPECT_EQ(e2e::Run(argv, 30, out, site_.dir() + "/totp.err"), 0) << secret << " " << when;
    std::string code = vt::ReadFile(out);
    if (!code.empty() && code.back() == '\n') code.pop_back();
    return code;
  };
  for (time_t t : {59L, 1111111109L, 1111111111L, 1234567890L, 2000000000L})
    EXPECT_EQ(script_code(Site::kOtpSecret, std::to_string(t)), Totp(key, t)) << t;
  // The demo's own secrets: 16 characters of lower or upper case, no padding.
  EXPECT_EQ(script_code("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "59"), Totp(key, 59));
  std::string code = script_code(Site::kOtpSecret, "");
  const time_t signed_at = time(nullptr);
  EXPECT_TRUE(code == Totp(key, signed_at) || code == Totp(key, signed_at - 30)) << code;

  const std::string jar = Jar("otp");
  Response good =
      site_.Login(user, site_.password(), jar, {"--data-urlencode", "otp_code=" + code});
  EXPECT_EQ(good.status, 303) << good.body;
  Response page = site_.Curl("/session.cgi", {}, jar);
  EXPECT_NE(page.body.find("<dd id=\"user\">" + user + "</dd>"), std::string::npos) << page.body;

  // The form always sends the field; an account without one-time codes
  // ignores it.
  Response plain =
      site_.Login(site_.guest(), site_.password(), "", {"--data-urlencode", "otp_code=123456"});
  EXPECT_EQ(plain.status, 303) << plain.body;
}

// The fifth failure still answers -2, wrong password; the block shows from the sixth attempt on,
// as -3. The sixth uses the right password, so nothing but the block can explain the refusal.
TEST_F(E2E, FiveWrongPasswordsBlockTheAddress) {
  ASSERT_TRUE(site_.ok());
  for (int i = 1; i <= 5; ++i) {
    Response wrong = site_.Login(site_.user(), "wrong-" + std::to_string(i), "");
    EXPECT_NE(wrong.body.find("data-code=\"-2\""), std::string::npos) << "attempt " << i << "\n"
                                                                      << wrong.body;
  }
  // Blocked now: even the right password is refused, and no session is made.
  const std::string jar = Jar("blocked");
  Response blocked = site_.Login(site_.user(), site_.password(), jar);
  EXPECT_EQ(blocked.status, 200);
  EXPECT_FALSE(blocked.HasCookie("id"));
  EXPECT_NE(blocked.body.find("data-code=\"-3\""), std::string::npos) << blocked.body;
  EXPECT_NE(blocked.body.find("blocked after too many failed attempts"), std::string::npos);
  // The refused login left no session in this jar, so the session page must treat its owner as a
  // stranger.
  EXPECT_TRUE(IsLoginRedirect(site_.Curl("/session.cgi", {}, jar)));
}

TEST_F(E2E, ForwardedForCannotGetAnotherAddressBlocked) {
  ASSERT_TRUE(site_.ok());
  // The demo's server has no proxy in front of it: an X-Forwarded-For from a
  // client names nobody, and the failures count for the client itself.
  const std::vector<std::string> forged = {"-H", "X-Forwarded-For: 192.0.2.44"};
  for (int i = 1; i <= 5; ++i) {
    Response wrong = site_.Login(site_.guest(), "wrong-" + std::to_string(i), "", forged);
    EXPECT_NE(wrong.body.find("data-code=\"-2\""), std::string::npos) << wrong.body;
  }
  const std::string attempts =
      vt::ReadFile(site_.dir() + "/root/usr/velk/etc/private/autoblock/attempts");
  EXPECT_EQ(attempts.find("192.0.2.44"), std::string::npos) << attempts;
  EXPECT_NE(attempts.find("127.0.0.1 "), std::string::npos) << attempts;
  Response blocked = site_.Login(site_.guest(), site_.password(), "", forged);
  EXPECT_NE(blocked.body.find("data-why=\"blocked\""), std::string::npos) << blocked.body;
}

TEST_F(E2E, RootIsRefusedAsAnAccountNotAsABlockedAddress) {
  ASSERT_TRUE(site_.ok());
  Response r = site_.Login("root", site_.password(), "");
  // A blocked address also gets code -3, so the reason in data-why is what tells the two apart:
  // "denied" here, "blocked" there. This is the first attempt on a new site, so earlier failures
  // cannot be the cause.
  EXPECT_NE(r.body.find("data-code=\"-3\" data-why=\"denied\">"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("this account may not sign in here"), std::string::npos);
}

TEST_F(E2E, TooLargeFormIsRefusedWith413) {
  ASSERT_TRUE(site_.ok());
  const std::string login = "username=" + site_.user() + "&passwd=" + site_.password();
  std::string pairs;
  // 10,001 pairs of three bytes make 30,003 bytes, far below 1 MiB, so this body can trip the pair
  // limit but not the size limit.
  for (int i = 0; i < 10001; ++i) pairs += "&p=";
  struct Case {
    const char* what;
    std::string body;
  };
  // Both bodies begin with a valid user name and password. A server that cut off the excess and
  // read the rest would sign the user in, which the cookie check below would show.
  const Case cases[] = {
      {"above 1 MiB", login + "&pad=" + std::string((1u << 20) + 1, 'a')},
      {"more than 10,000 pairs", login + pairs},
  };
  for (const Case& c : cases) {
    const std::string body = site_.dir() + "/big.form";
    vt::WriteFile(body, c.body);
    // Reading the body from a file keeps more than a megabyte off the command line, and
    // --data-binary sends the bytes unchanged.
    Response r = site_.Curl("/index.cgi?enable_velk_token=yes", {"--data-binary", "@" + body});
    EXPECT_EQ(r.status, 413) << c.what << "\n" << r.headers;
    EXPECT_FALSE(r.HasCookie("id")) << c.what;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'") << c.what;
  }
}

TEST_F(E2E, FormThatTricklesInEndsWith408) {
  ASSERT_TRUE(site_.ok());
  // Two seconds for the whole form instead of the default 60.
  const std::string conf = site_.dir() + "/root/usr/velk/etc/login.conf";
  vt::WriteFile(conf, vt::ReadFile(conf) + "form_body_timeout=\"2\"\n");
  const std::string base = site_.BaseUrl();
  const int port = atoi(base.c_str() + base.rfind(':') + 1);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Content-Length promises 64 bytes but at most 12 are sent, so the form never becomes complete
  // and an answer can come only from the time limit. "Connection: close" lets the read loop below
  // end when the server closes.
  const std::string head =
      "POST /index.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 64\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // One byte a second, until an answer comes (at most 12 bytes).
  std::string answer;
  for (int i = 0; i < 12 && answer.empty(); ++i) {
    // The result is ignored because the server may already have answered and closed. MSG_NOSIGNAL
    // turns the broken pipe into an error code; without it SIGPIPE would end the whole test
    // process.
    send(fd, "a", 1, MSG_NOSIGNAL);
    pollfd p = {fd, POLLIN, 0};
    // The wait of up to a second is also what spaces the bytes. They keep coming faster than the
    // two-second limit, so a limit on silence between bytes would not fire, while one on the whole
    // form does.
    if (poll(&p, 1, 1000) == 1) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 408"), 0) << answer;
  EXPECT_NE(answer.find("The form arrived too slowly."), std::string::npos);
}

TEST_F(E2E, EveryAnswerForbidsFramingAndCarriesItsLength) {
  ASSERT_TRUE(site_.ok());
  const std::string jar = Jar("frames");
  ASSERT_EQ(site_.Login(site_.user(), site_.password(), jar).status, 303);
  // The login is an administrator's, so all four pages answer 200 with their real content and not
  // with the script that leads to the login.
  for (const char* path : {"/index.cgi", "/session.cgi", "/upload.cgi", "/admin.cgi"}) {
    Response r = site_.Curl(path, {}, jar);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << path;
  }
}

// Makes dir unwritable even for root (which permissions do not stop):
// the immutable flag for root, mode 0555 for anybody else. false when the
// file system or the process cannot.
bool SetUnwritable(const std::string& dir, bool on) {
  if (geteuid() != 0) return chmod(dir.c_str(), on ? 0555 : 0755) == 0;
  return e2e::Run({"chattr", on ? "+i" : "-i", dir}, 30) == 0;
}

TEST_F(E2E, LogoutThatFailsSaysSoAndKeepsTheSession) {
  ASSERT_TRUE(site_.ok());
  const std::string dir = site_.dir() + "/root/usr/velk/etc/private/session";
  // Removing a file needs write access to the directory that holds it, and the access-time files
  // lie in a directory of their own, so both must be closed for the logout to change nothing.
  const std::vector<std::string> read_only = {dir, dir + "/current.users.access.time"};
  const std::string tmp = dir + "/current.users.tmp";
  struct Case {
    const char* fault;
    std::function<bool(bool)> apply;  // true: on, false: off again
    bool signed_in;                   // the session survives the failed logout
  };
  const Case cases[] = {
      // Nothing can be removed: the session lives on, and the user must hear so.
      {"read-only store",
       [&](bool on) {
         bool ok = true;
         // The call stands before "&& ok" so that it runs for both directories even after a
         // failure. The other way round, a failure on the first would skip the second and could
         // leave it unwritable when the fault is taken off.
         for (const std::string& d : read_only) ok = SetUnwritable(d, on) && ok;
         return ok;
       },
       true},
      // The access-time file goes, the rewrite of the store fails: the
      // session no longer opens pages, so the logout is as good as done.
      {"store rewrite fails",
       [&](bool on) {
         // A directory with something in it takes the name of the temporary file, so the file can
         // neither be created nor put in its place. The comma drops what MkdirP returns and makes
         // this branch true.
         return on ? vt::MkdirP(tmp + "/in-the-way"), true : e2e::Run({"rm", "-rf", tmp}, 30) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string jar = Jar("stuck");
    Response login = site_.Login(site_.user(), site_.password(), jar);
    ASSERT_EQ(login.status, 303);
    const std::string sid = JarSession(jar);
    const std::vector<std::string> post = {"-d", "", "-H",
                                           "X-VELK-TOKEN: " + login.Header("X-VELK-TOKEN")};
    if (!c.apply(true)) {
      // Takes back a fault that was applied in part, for instance to one of two directories,
      // before going on with the next case.
      c.apply(false);
      ADD_FAILURE() << "cannot make the fault " << c.fault << " here";
      continue;
    }
    // Both requests are made while the fault stands, and it is lifted before any answer is judged,
    // so a failed check cannot leave an immutable directory behind in the site.
    Response failed = site_.Curl("/logout.cgi", post, jar);
    Response page = site_.Curl("/session.cgi", {}, jar);
    ASSERT_TRUE(c.apply(false));
    if (c.signed_in) {
      EXPECT_EQ(failed.status, 503) << failed.body;
      EXPECT_NE(failed.body.find("you are still signed in"), std::string::npos) << failed.body;
      // A deleted cookie here would leave a living session that the user can no longer reach or
      // end.
      EXPECT_FALSE(failed.HasCookie("id")) << failed.headers;
      EXPECT_NE(page.body.find("<dd id=\"user\">" + site_.user() + "</dd>"), std::string::npos)
          << page.body;
      // Once the store works again, so does the logout.
      EXPECT_EQ(site_.Curl("/logout.cgi", post, jar).status, 303);
    } else {
      EXPECT_EQ(failed.status, 303) << failed.body;
      EXPECT_TRUE(failed.HasCookie("id")) << failed.headers;  // the deleted cookie
      // The jar has lost its cookie by now, so the old id is sent by hand to show that the server
      // itself no longer accepts it.
      EXPECT_TRUE(IsLoginRedirect(site_.Curl("/session.cgi", {"-H", "Cookie: id=" + sid})));
    }
    EXPECT_TRUE(IsLoginRedirect(site_.Curl("/session.cgi", {}, jar))) << c.fault;
  }
}

// A store that cannot be written still opens the session pages, and the
// logout says it could not end the session; a store that cannot be read at
// all is the system's fault (503), never a reason to sign in again.
TEST_F(E2E, StoreThatCannotBeWrittenOrReadIsNoSignIn) {
  ASSERT_TRUE(site_.ok());
  if (geteuid() != 0) GTEST_SKIP() << "needs root (immutable files, a file of another user)";
  const std::string dir = site_.dir() + "/root/usr/velk/etc/private/session";
  const std::string jar = Jar("faulty-store");
  Response login = site_.Login(site_.user(), site_.password(), jar);
  ASSERT_EQ(login.status, 303);
  const std::vector<std::string> post = {"-d", "", "-H",
                                         "X-VELK-TOKEN: " + login.Header("X-VELK-TOKEN")};
  const std::string signed_in = "<dd id=\"user\">" + site_.user() + "</dd>";

  // Read-only: every file and folder of the store immutable, so that
  // nothing opens for writing, as on a read-only mount.
  if (e2e::Run({"chattr", "-R", "+i", dir}, 30) != 0) {
    e2e::Run({"chattr", "-R", "-i", dir}, 30);
    GTEST_SKIP() << "the file system has no immutable files";
  }
  Response page = site_.Curl("/session.cgi", {}, jar);
  Response logout = site_.Curl("/logout.cgi", post, jar);
  ASSERT_EQ(e2e::Run({"chattr", "-R", "-i", dir}, 30), 0);
  EXPECT_NE(page.body.find(signed_in), std::string::npos) << page.status << page.body;
  EXPECT_EQ(logout.status, 503) << logout.body;
  EXPECT_NE(logout.body.find("you are still signed in"), std::string::npos) << logout.body;

  // Unreadable: the lock file is another user's, which the store never
  // trusts.
  const std::string lock = dir + "/current.users.lock";
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  Response refused = site_.Curl("/session.cgi", {}, jar);
  Response refused_change = site_.Curl("/logout.cgi", post, jar);
  ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_FALSE(IsLoginRedirect(refused)) << refused.body;
  EXPECT_NE(refused.body.find("cannot be read"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.Header("Retry-After"), "30");
  EXPECT_EQ(refused_change.status, 503) << refused_change.body;

  // Sound again: the session is there, and so is the logout.
  EXPECT_NE(site_.Curl("/session.cgi", {}, jar).body.find(signed_in), std::string::npos);
  EXPECT_EQ(site_.Curl("/logout.cgi", post, jar).status, 303);
}

TEST_F(E2E, AClientWithTooManyRunningRequestsWaits) {
  ASSERT_TRUE(site_.ok());
  // Hold every request slot of 127.0.0.1, as eight running requests would.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const std::string slot = site_.dir() + "/run/clients/127.0.0.1." + std::to_string(i);
    int fd = open(slot.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << slot;
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << slot;
    held.push_back(fd);
  }
  Response busy = site_.Curl("/index.cgi", {});
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(busy.Header("Retry-After"), "5");
  // A refused upload leaves its body unread: the connection is closed, and
  // the answer says so.
  const std::string file = site_.dir() + "/busy-upload.txt";
  vt::WriteFile(file, "a small file\n", 0600);
  Response upload = site_.Curl("/upload.cgi", {"-F", "file=@" + file});
  EXPECT_EQ(upload.status, 429) << upload.body;
  EXPECT_EQ(upload.Header("Connection"), "close") << upload.headers;
  EXPECT_EQ(upload.Header("Retry-After"), "5");
  close(held.back());
  held.pop_back();
  EXPECT_EQ(site_.Curl("/index.cgi", {}).status, 200);
  for (int fd : held) close(fd);
}

// Signs in before each upload test and keeps the jar and the token. A failed ASSERT in SetUp makes
// GoogleTest skip the test body, so the tests here can use both without checking the site or the
// login again.
class E2EUpload : public E2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.ok());
    jar_ = Jar("upload");
    Response login = site_.Login(site_.user(), site_.password(), jar_);
    ASSERT_EQ(login.status, 303);
    token_ = login.Header("X-VELK-TOKEN");
    ASSERT_FALSE(token_.empty()) << login.headers;
  }
  // curl's arguments for a request of this session: its token, then args.
  std::vector<std::string> With(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-H", "X-VELK-TOKEN: " + token_});
    return args;
  }
  std::string jar_;
  std::string token_;
};

TEST_F(E2EUpload, HundredMebibytesInOnePostArriveByteForByte) {
  const std::string file = site_.dir() + "/big.bin";
  // 100 x 1,048,576 = 104,857,600 bytes, the number expected in the JSON answer and in the list's
  // data-size.
  const size_t size = 100u << 20;
  e2e::MakeDataFile(file, size, 100);
  Response r = site_.Curl("/upload.cgi?format=json",
                          With({"-F", "file=@" + file + ";filename=big.bin"}), jar_);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"done\":true,\"name\":\"big.bin\",\"size\":104857600}\n");
  std::string why;
  EXPECT_TRUE(e2e::SameFile(file, site_.Store(site_.user()) + "/big.bin", &why)) << why;

  Response list = site_.Curl("/upload.cgi", {}, jar_);
  EXPECT_NE(list.body.find("<tr class=\"file\" data-size=\"104857600\"><td class=\"name\">big.bin"),
            std::string::npos)
      << list.body;
}

TEST_F(E2EUpload, FormPostRedirectsToTheList) {
  const std::string file = site_.dir() + "/note.txt";
  vt::WriteFile(file, "ends with a bare line feed\n");
  // The form as upload.js sends it, the token in the header.
  Response r = site_.Curl(
      "/upload.cgi",
      {"-H", "X-VELK-TOKEN: " + token_, "-F", "file=@" + file + ";filename=../../note.txt"}, jar_);
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"), "/upload.cgi");
  // The client's path is reduced to a name inside the user's directory.
  EXPECT_EQ(vt::ReadFile(site_.Store(site_.user()) + "/note.txt"), "ends with a bare line feed\n");
}

TEST_F(E2EUpload, SlicesMakeOneFile) {
  const std::string whole = site_.dir() + "/whole.bin";
  const size_t piece = 1u << 20;
  // Gives 3,158,073 bytes: full pieces at offsets 0, 1,048,576 and 2,097,152, then a short last
  // one of 12,345 bytes at 3,145,728. The short end checks that the size need not be a multiple of
  // the piece.
  const size_t size = 3 * piece + 12345;
  e2e::MakeDataFile(whole, size, 7);
  const std::string data = vt::ReadFile(whole);
  ASSERT_EQ(data.size(), size);

  // Sends one piece as a file upload of its own. slice_id is the same for all pieces and ties them
  // together, X-File-Size names the size of the whole file, and X-File-Chunk-End marks the piece
  // that completes it.
  auto send = [&](size_t offset, size_t length, bool last) {
    const std::string path = site_.dir() + "/piece." + std::to_string(offset);
    vt::WriteFile(path, std::string_view(data).substr(offset, length));
    return site_.Curl(
        "/upload.cgi?format=json&slice_id=e2e-1&offset=" + std::to_string(offset),
        With({"-H", "X-Type-Name: SLICEUPLOAD", "-H", "X-File-Size: " + std::to_string(size), "-H",
              std::string("X-File-Chunk-End: ") + (last ? "true" : "false"), "-F",
              "file=@" + path + ";filename=sliced.bin"}),
        jar_);
  };
  for (size_t offset = 0; offset < size; offset += piece) {
    const size_t length = std::min(piece, size - offset);
    const bool last = offset + length == size;
    Response r = send(offset, length, last);
    EXPECT_EQ(r.status, 200) << "offset " << offset << ": " << r.body;
    if (!last) {
      EXPECT_EQ(r.body,
                "{\"ok\":true,\"done\":false,\"size\":" + std::to_string(offset + length) + "}\n");
      // A piece sent again at its old offset is refused and changes nothing.
      if (offset == piece) {
        // The server holds 2,097,152 bytes at this point, so a piece for offset 1,048,576 no
        // longer fits and gets 409. The loop then goes on at 2,097,152, and the byte comparison at
        // the end would show any byte the refused piece had added.
        Response stale = send(piece, piece, false);
        EXPECT_EQ(stale.status, 409) << stale.body;
      }
    } else {
      EXPECT_EQ(r.body, "{\"ok\":true,\"done\":true,\"name\":\"sliced.bin\",\"size\":" +
                            std::to_string(size) + "}\n");
    }
  }
  std::string why;
  EXPECT_TRUE(e2e::SameFile(whole, site_.Store(site_.user()) + "/sliced.bin", &why)) << why;
  Response list = site_.Curl("/upload.cgi?format=json", With({}), jar_);
  EXPECT_NE(list.body.find("{\"name\":\"sliced.bin\",\"size\":" + std::to_string(size) + "}"),
            std::string::npos)
      << list.body;
}

TEST_F(E2EUpload, AbandonedPiecesGoWhenTheUploadPageRuns) {
  // Piece files of two users: one nobody has added to for 25 hours, one of
  // an hour ago, and the day-old one of another user.
  const std::string mine = site_.Store(site_.user()) + "/.slices";
  const std::string other = site_.Store(site_.guest()) + "/.slices";
  vt::MkdirP(mine);
  vt::MkdirP(other);
  struct Case {
    std::string path;
    int hours;
    bool kept;
  };
  // The cases fix three rules: age decides between the .part files, another user's store is
  // cleaned by this user's visit as well, and a file without the .part ending stays however old it
  // is.
  const Case cases[] = {{mine + "/old.part", 25, false},
                        {mine + "/fresh.part", 1, true},
                        {other + "/old.part", 25, false},
                        {mine + "/old.txt", 25, true}};
  for (const Case& c : cases) {
    vt::WriteFile(c.path, "some bytes");
    // Sets access and modification time alike, so the file looks old by either. 25 hours are
    // 90,000 seconds back.
    struct timespec times[2] = {{time(nullptr) - c.hours * 3600, 0},
                                {time(nullptr) - c.hours * 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0) << c.path;
  }
  Response page = site_.Curl("/upload.cgi", {}, jar_);
  EXPECT_EQ(page.status, 200);
  for (const Case& c : cases) {
    struct stat st;
    // stat gives 0 when the file exists, so the comparison reads as "still there" against what the
    // case expects.
    EXPECT_EQ(stat(c.path.c_str(), &st) == 0, c.kept) << c.path;
  }
}

// A form the client got wrong is the client's error (400), in one POST and
// in pieces, and stores nothing.
TEST_F(E2EUpload, MalformedPartHeaderIsABadRequest) {
  struct Case {
    const char* what;
    std::string part_head;  // the lines between the delimiter and the blank line
  };
  const Case cases[] = {
      {"header line without a colon", "Content-Disposition form-data; name=\"file\"\r\n"},
      {"no Content-Disposition", "Content-Type: text/plain\r\n"},
      {"header line that never ends", std::string(9000, 'x')},
  };
  const std::string body_file = site_.dir() + "/malformed.body";
  for (const Case& c : cases) {
    vt::WriteFile(body_file, "--XyZ\r\n" + c.part_head + "\r\nfile content\r\n--XyZ--\r\n");
    for (const char* path :
         {"/upload.cgi?format=json", "/upload.cgi?format=json&slice_id=s1&offset=0"}) {
      std::vector<std::string> args = {"-H", "Content-Type: multipart/form-data; boundary=XyZ",
                                       "--data-binary", "@" + body_file};
      if (std::string(path).find("slice_id") != std::string::npos)
        args.insert(args.end(), {"-H", "X-Type-Name: SLICEUPLOAD", "-H", "X-File-Chunk-End: true"});
      Response r = site_.Curl(path, With(args), jar_);
      EXPECT_EQ(r.status, 400) << c.what << " " << path << "\n" << r.body;
      EXPECT_NE(r.body.find("\"ok\":false"), std::string::npos) << c.what << "\n" << r.body;
    }
  }
  DIR* d = opendir(site_.Store(site_.user()).c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) EXPECT_TRUE(e->d_name[0] == '.') << "stored: " << e->d_name;
    closedir(d);
  }
}

TEST_F(E2EUpload, UploadWithoutTheTokenStoresNothing) {
  const std::string file = site_.dir() + "/forged.txt";
  vt::WriteFile(file, "from another site");
  // The request has the session's cookie but no token, as a form on another site would send it.
  // Both kinds of answer, the redirect for plain forms and the JSON for scripts, must be guarded
  // alike.
  for (const char* path : {"/upload.cgi", "/upload.cgi?format=json"}) {
    Response r = site_.Curl(path, {"-F", "file=@" + file}, jar_);
    EXPECT_EQ(r.status, 403) << path << "\n" << r.body;
  }
  struct stat st;
  EXPECT_NE(stat((site_.Store(site_.user()) + "/forged.txt").c_str(), &st), 0);
}

}  // namespace

// ---- the administration page ----------------------------------------------------

class E2EAdmin : public E2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.ok());
    jar_ = Jar("admin");
    Response login = site_.Login(site_.user(), site_.password(), jar_);
    ASSERT_EQ(login.status, 303) << login.body;
    token_ = login.Header("X-VELK-TOKEN");
    ASSERT_FALSE(token_.empty()) << login.headers;
  }
  // count sign-ins of user in one curl run, their cookies dropped.
  void SignInMany(const std::string& user, int count) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
      if (i > 0) args.push_back("--next");
      args.insert(args.end(), {"-s", "-o", "/dev/null", "--data-urlencode", "username=" + user,
                               "--data-urlencode", "passwd=" + site_.password(),
                               site_.BaseUrl() + "/index.cgi?enable_velk_token=yes"});
    }
    args.insert(args.begin(), "curl");
    ASSERT_EQ(e2e::Run(args, 280), 0);
  }
  Response Post(const std::vector<std::string>& fields) {
    std::vector<std::string> args = {"--data-urlencode", "VelkToken=" + token_};
    for (const std::string& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    return site_.Curl("/admin.cgi", args, jar_);
  }
  // The value of attribute name in the first tag that holds marker.
  static std::string Attr(const std::string& body, const std::string& marker,
                          const std::string& name) {
    size_t at = body.find(marker);
    if (at == std::string::npos) return "";
    size_t tag = body.rfind('<', at);
    size_t end = body.find('>', at);
    size_t a = body.find(name + "=\"", tag);
    if (a == std::string::npos || a > end) return "";
    a += name.size() + 2;
    return body.substr(a, body.find('"', a) - a);
  }
  static int Count(const std::string& body, const std::string& what) {
    int n = 0;
    for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
    return n;
  }
  // Whether the event list holds a row of kind with text.
  static bool HasEvent(const std::string& body, const std::string& kind, const std::string& text) {
    const std::string row = "data-kind=\"" + kind + "\"";
    for (size_t at = body.find(row); at != std::string::npos; at = body.find(row, at + 1))
      if (body.substr(at, body.find("</tr>", at) - at).find("<td>" + text + "</td>") !=
          std::string::npos)
        return true;
    return false;
  }
  void SetSetting(const std::string& key, const std::string& value) {
    const std::string conf = site_.dir() + "/root/etc/velkinfo.conf";
    std::string text = vt::ReadFile(conf);
    size_t at = text.find(key + "=\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, text.find('\n', at) - at, key + "=\"" + value + "\"");
    vt::WriteFile(conf, text);
  }
  std::string jar_;
  std::string token_;
};

// More sessions than one page holds, and more than the old fixed list: all
// are counted, this session comes first, the last page lists the latest
// sessions, and one of those can be ended.
TEST_F(E2EAdmin, EverySessionIsListedInPagesAndCanBeEnded) {
  SetSetting("demo_sessions_per_user", "0");  // no limit: 300 of one user
  SignInMany(site_.guest(), 300);
  Response page = site_.Curl("/admin.cgi", {}, jar_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Attr(page.body, "id=\"sessions\"", "data-count"), "301");
  EXPECT_EQ(Attr(page.body, "id=\"sessions\"", "data-pages"), "7");
  EXPECT_EQ(Count(page.body, "<tr class=\"session"), 50);
  // The administrator's own session, signed in first, is listed first.
  EXPECT_LT(page.body.find("<tr class=\"session own\""), page.body.find("<tr class=\"session\""))
      << page.body;

  Response last = Post({"action=page", "page=7"});
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(Attr(last.body, "id=\"sessions\"", "data-page"), "7");
  EXPECT_EQ(Count(last.body, "<tr class=\"session"), 1);
  EXPECT_EQ(Count(last.body, "<tr class=\"session own\""), 0);
  EXPECT_NE(last.body.find("id=\"sessions-previous\""), std::string::npos);
  EXPECT_EQ(last.body.find("id=\"sessions-next\""), std::string::npos);
  const std::string handle = Attr(last.body, "<tr class=\"session\"", "data-handle");
  ASSERT_EQ(handle.size(), 16u) << last.body;

  Response ended = Post({"action=end", "session=" + handle});
  EXPECT_EQ(ended.status, 303) << ended.body;
  Response after = site_.Curl("/admin.cgi", {}, jar_);
  EXPECT_EQ(Attr(after.body, "id=\"sessions\"", "data-count"), "300");
  Response again = Post({"action=page", "page=7"});
  EXPECT_EQ(again.body.find(handle), std::string::npos);
  // Page numbers out of range show the nearest page.
  EXPECT_EQ(Attr(Post({"action=page", "page=99"}).body, "id=\"sessions\"", "data-page"), "6");
  EXPECT_EQ(Attr(Post({"action=page", "page=-3"}).body, "id=\"sessions\"", "data-page"), "1");
}

// The user whose session an administrator ended, or who signed in more
// often than the limit allows, is told why on the next page; the event
// list shows sign-outs and ended sessions beside the sign-ins.
TEST_F(E2EAdmin, EndedSessionsSayWhyAndAreLogged) {
  const std::string guest_jar = Jar("guest");
  ASSERT_EQ(site_.Login(site_.guest(), site_.password(), guest_jar).status, 303);
  Response page = site_.Curl("/admin.cgi", {}, jar_);
  const std::string handle = Attr(page.body, "data-user=\"" + site_.guest() + "\"", "data-handle");
  ASSERT_EQ(handle.size(), 16u) << page.body;
  ASSERT_EQ(Post({"action=end", "session=" + handle}).status, 303);

  EXPECT_TRUE(HasEvent(site_.Curl("/admin.cgi", {}, jar_).body, "ended",
                       "session ended by " + site_.user() + " (it came from 127.0.0.1)"));

  Response sent = site_.Curl("/session.cgi", {}, guest_jar);
  EXPECT_NE(sent.body.find("location.replace(\"/index.cgi?error=error_ended"), std::string::npos)
      << sent.body;
  Response note = site_.Curl("/index.cgi?error=error_ended&service_type=0", {});
  EXPECT_NE(note.body.find("An administrator ended your session."), std::string::npos) << note.body;
  // Told once; a stale cookie after that is only not signed in.
  Response later = site_.Curl("/session.cgi", {}, guest_jar);
  EXPECT_TRUE(IsLoginRedirect(later)) << later.body;
  EXPECT_EQ(later.body.find("error_ended"), std::string::npos) << later.body;

  // The limit (the demo's 20 sessions a user): the least recently active
  // session goes when the 21st signs in.
  const std::string first_jar = Jar("first");
  ASSERT_EQ(site_.Login(site_.guest(), site_.password(), first_jar).status, 303);
  const std::string file = site_.dir() + "/root/usr/velk/etc/private/session/" +
                           "current.users.access.time/" + JarSession(first_jar);
  struct timespec times[2] = {{time(nullptr) - 60, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  SignInMany(site_.guest(), 20);
  page = site_.Curl("/admin.cgi", {}, jar_);
  EXPECT_EQ(Count(page.body, "data-user=\"" + site_.guest() + "\""), 20) << page.body;
  Response limited = site_.Curl("/session.cgi", {}, first_jar);
  EXPECT_NE(limited.body.find("location.replace(\"/index.cgi?error=error_limit"), std::string::npos)
      << limited.body;

  // A sign-out through the page's form.
  const std::string out_jar = Jar("out");
  Response login = site_.Login(site_.user(), site_.password(), out_jar);
  ASSERT_EQ(site_
                .Curl("/logout.cgi",
                      {"--data-urlencode", "VelkToken=" + login.Header("X-VELK-TOKEN")}, out_jar)
                .status,
            303);

  page = site_.Curl("/admin.cgi", {}, jar_);
  EXPECT_TRUE(HasEvent(page.body, "signin", "signed in")) << page.body;
  EXPECT_TRUE(HasEvent(page.body, "signout", "signed out")) << page.body;
  EXPECT_TRUE(HasEvent(page.body, "ended", "session ended: more than 20 sessions")) << page.body;
}
