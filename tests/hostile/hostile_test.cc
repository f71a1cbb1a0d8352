// Hostile requests, one table per kind of input: what a client can put in
// the CGI variables and the body, and the result each must end in. Every
// request runs in a child of its own, as a CGI process would.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_fixture.h"
#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The peak resident memory of this process in MiB.
long PeakMiB() {
  // ru_maxrss is a high-water mark, counted in KiB on Linux, hence the division by 1024. Since it
  // never falls, a large buffer that was touched and freed before the reading still shows up in
  // it.
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

std::string Printed(const vt::ChildResult& r, const std::string& key) {
  return authfx::Printed(r, key);
}

// ---- CONTENT_LENGTH ----------------------------------------------------------

struct LengthRow {
  const char* what;
  // Kept as text and not as a number, so that a row can announce what no integer type holds, or no
  // number at all.
  std::string length;
  std::string body;
  std::string referer;  // "" : none
  // The child returns this value as its own result, so 0 here means that the load was refused, not
  // that the child succeeded.
  int load;             // VelkCgiLoadCGIParam
  const char* a;        // value of "a" afterwards
  const char* b;        // value of "b" afterwards
};

TEST(Hostile, ContentLength) {
  vt::TempRoot root;
  // The sizes sit at the edges of the integer types: 2147483648 is one more than a 32-bit int
  // holds, and 5 * 429496730 = 2147483650 passes the same limit by 3 only after a multiplication.
  // A length that is negative, empty or has no leading digits counts as no body, so the load
  // succeeds without parameters, while one that is too large fails it. With a referer, the load
  // falls back to the referer's query, which is where b=2 comes from.
  const LengthRow rows[] = {
      {"exact", "3", "a=1", "", 1, "1", "(none)"},
      {"huge", "99999999999999999999", "a=1", "", 0, "(none)", "(none)"},
      {"beyond int", "2147483648", "a=1", "", 0, "(none)", "(none)"},
      {"five times over int", "429496730", "a=1", "", 0, "(none)", "(none)"},
      {"negative", "-5", "a=1", "", 1, "(none)", "(none)"},
      {"very negative", "-99999999999999999999", "a=1", "", 1, "(none)", "(none)"},
      {"non-numeric", "abc", "a=1", "", 1, "(none)", "(none)"},
      {"empty", "", "a=1", "", 1, "(none)", "(none)"},
      {"number then text", "3xyz", "a=1", "", 1, "1", "(none)"},
      {"400,000,000, short body, no referer", "400000000", "a=1", "", 0, "(none)", "(none)"},
      {"400,000,000, short body, referer", "400000000", "a=1", "http://h/p.cgi?b=2", 1, "(none)",
       "2"},
  };
  for (const LengthRow& r : rows) {
    Env env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", r.length}};
    // The variable is left out rather than set to an empty string, so those rows run as a request
    // that has no referer.
    if (!r.referer.empty()) env.emplace_back("HTTP_REFERER", r.referer);
    auto res = vt::RunRequest(env, r.body, [] {
      CgiContext ctx{};
      // 99 lies outside the 0 and 1 that the rows expect, so a failed initialization cannot pass
      // for a result of the load.
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/tmp") != 1) return 99;
      int load = VelkCgiLoadCGIParam(&ctx);
      printf("a=%s\nb=%s\npeak=%ld\n", VelkCgiGetCGIParam(&ctx, "a", "(none)"),
             VelkCgiGetCGIParam(&ctx, "b", "(none)"), PeakMiB());
      // Flushed before the context is freed: if the release crashes, the printed values have
      // already left the process.
      fflush(stdout);
      VelkCgiFree(&ctx);
      return load;
    });
    SCOPED_TRACE(std::string(r.what) + ": CONTENT_LENGTH=" + r.length);
    // This has to be an ASSERT: a child that died may have printed nothing, and std::stol below
    // throws when it is given text without a number.
    ASSERT_TRUE(res.returned) << res.err;
    EXPECT_EQ(r.load, res.ret);
    // One side is a std::string, so the comparison is of the text and not of the pointers.
    EXPECT_EQ(r.a, Printed(res, "a"));
    EXPECT_EQ(r.b, Printed(res, "b"));
    // The buffer sized for the announced body is never filled for a short
    // one: the process stays small whatever the client announces.
    EXPECT_LT(std::stol(Printed(res, "peak")), 256) << "MiB";
  }
}

TEST(Hostile, ContentLengthOfTheRawLine) {
  vt::TempRoot root;
  struct Row {
    const char* length;
    // The same three bytes in each row, so a difference in the result comes from the announced
    // length alone.
    const char* body;
    const char* line;  // what VelkCgiGetParamLine gives, "(null)" for NULL
  } rows[] = {
      {"99999999999999999999", "a=1", ""},
      {"-5", "a=1", ""},
      {"abc", "a=1", ""},
      // Above the body limit (1 MiB by default): refused, nothing is read.
      {"400000000", "a=1", ""},
      {"1048576", "a=1", "a=1"},  // at the limit: what arrived
  };
  for (const Row& r : rows) {
    auto res =
        vt::RunRequest({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", r.length}}, r.body, [] {
          // The line belongs to the caller, who releases it with free. No context is needed for
          // this call.
          char* line = VelkCgiGetParamLine();
          // NULL gets a text of its own, because a refused length must give an empty line and the
          // two would otherwise look alike.
          printf("line=%s\npeak=%ld\n", line ? line : "(null)", PeakMiB());
          fflush(stdout);
          free(line);
          return 0;
        });
    SCOPED_TRACE(std::string("CONTENT_LENGTH=") + r.length);
    ASSERT_TRUE(res.returned) << res.err;
    EXPECT_EQ(r.line, Printed(res, "line"));
    EXPECT_LT(std::stol(Printed(res, "peak")), 256) << "MiB";
  }
}

// ---- cookies ----------------------------------------------------------------

TEST(Hostile, LargeCookieHeaders) {
  vt::TempRoot root;
  std::string many;
  // The pairs take 6 to 12 bytes each, 60 + 720 + 9000 + 60000 = 69780 in all, which is just over
  // 64 KiB. The id comes after them, so it is found only if the parser keeps every pair up to the
  // end of the header.
  for (int i = 0; i < 6000; ++i) many += "c" + std::to_string(i) + "=" + std::to_string(i) + "; ";
  many += "id=last";
  struct Row {
    const char* what;
    std::string header;
    std::string id;  // expected value of "id"
    // A second cookie looked up in the same request. It shows that the oversized part neither
    // swallowed its neighbour nor, where "(none)" is expected, produced a cookie that was not
    // sent.
    std::string probe, probe_value;
  } rows[] = {
      {"one 64 KiB value", "id=" + std::string(65536, 'v') + "; x=1", std::string(65536, 'v'), "x",
       "1"},
      {"64 KiB of pairs", many, "last", "c5999", "5999"},
      {"64 KiB of separators", std::string(65536, ';') + "id=z", "z", "x", "(none)"},
      {"64 KiB of percent escapes",
       "id=" +
           [] {
             std::string s;
             for (int i = 0; i < 21845; ++i) s += "%41";
             return s;
           }(),
       std::string(21845, 'A'), "x", "(none)"},
      {"64 KiB name", std::string(65536, 'n') + "=1; id=q", "q", std::string(65536, 'n'), "1"},
  };
  for (const Row& r : rows) {
    // The row is captured because the child needs the name to probe, which in the last row is
    // itself 64 KiB long.
    auto res = vt::RunRequest({{"HTTP_COOKIE", r.header}}, "", [&r] {
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/tmp") != 1) return 99;
      int loaded = VelkCgiLoadInCookies(&ctx);
      printf("id=%s\nprobe=%s\n", VelkCgiGetInCookies(&ctx, "id", "(none)"),
             VelkCgiGetInCookies(&ctx, r.probe.c_str(), "(none)"));
      fflush(stdout);
      VelkCgiFree(&ctx);
      return loaded;
    });
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(res.returned) << res.err;
    EXPECT_EQ(1, res.ret);
    EXPECT_EQ(r.id, Printed(res, "id"));
    EXPECT_EQ(r.probe_value, Printed(res, "probe"));
  }
}

// Session cookies that quote, escape or name another user's session must
// never reach it, nor end it.
TEST(Hostile, SessionCookies) {
  authfx::Store s;
  constexpr long kMin = 60;
  s.Add(authfx::Store::Session("adm1n7", "admin"), kMin);
  s.Add(authfx::Store::Session("al1ce7", "alice"), kMin);
  // Taken once, after both sessions are in. Each logout below is compared with this same text, so
  // a session lost to one cookie also fails the rows after it.
  const std::string before = s.Text();
  const std::string cookies[] = {
      std::string(65536, 'a'),
      std::string("adm1n7") + std::string(200, 'x'),
      std::string(99, 'a'),
      std::string(100, '.'),
      "\"adm1n7\"",
      "adm1n7\"",
      "adm1n7\\",
      "\\\"adm1n7\\\"",
      "adm1n7\\\"",
      "admin",
      "\"admin\"",
      "%22adm1n7%22",
      "adm1n7,al1ce7",
      "{\"id\":\"adm1n7\"}",
      "adm1n7%2C",
      "adm1n7%0a",
      "\\u0061dm1n7",
      "*",
      ".*",
      "..",
      "../current.users",
      "adm1n7\"&name=admin",
      "\"name\": \"admin\"",
      "al1ce7\", \"name\": \"admin",
  };
  for (const std::string& cookie : cookies) {
    authfx::Call c;
    c.sid = cookie;
    c.flags = 3;
    auto res = authfx::Authorize(c);
    // Cut to 120 characters, since the first cookie alone would put 64 KiB into the failure
    // message.
    SCOPED_TRACE("id=" + cookie.substr(0, 120));
    EXPECT_EQ(-2, res.ret) << res.LogText();
    EXPECT_EQ("", Printed(res, "user"));
    // The same cookie given to logout removes nothing.
    vt::ChildOptions o;
    // Here the cookie takes the whole way through the header, whereas the call above is handed the
    // id directly.
    o.env = {{"REMOTE_ADDR", authfx::kClient}, {"HTTP_COOKIE", "id=" + cookie}};
    auto out = vt::RunChild(o, [] {
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 99;
      // Must come before the logout, which takes no session id as an argument and relies on the
      // cookies held by the context.
      VelkCgiLoadInCookies(&ctx);
      // Starts out empty because it is printed whatever the logout returns. An empty user
      // afterwards means that no session's owner was given out.
      char user[1024] = "";
      int r = VelkCgiLogout(&ctx, user);
      printf("user=%s\n", user);
      fflush(stdout);
      VelkCgiFree(&ctx);
      return r;
    });
    ASSERT_TRUE(out.returned) << out.err;
    EXPECT_EQ("", Printed(out, "user"));
    EXPECT_EQ(before, s.Text());
  }
  // The plain cookie still works: the rows failed for their content.
  authfx::Call c;
  c.sid = "adm1n7";
  c.flags = 3;
  // The same flags as in the rows, so the id is the only difference between this 2 and their -2.
  // It also shows that the admin session outlived all the logouts.
  EXPECT_EQ(2, authfx::Authorize(c).ret);
}

// ---- multipart ----------------------------------------------------------------

std::string Part(const std::string& line, const std::string& name, const std::string& value) {
  // The first argument is the whole delimiter line, dashes included: Part("--xB", "a", "1") opens
  // with --xB, while CONTENT_TYPE names just xB. The line break after the value belongs to the
  // delimiter that follows, so a body is complete only once the caller adds the line again with
  // two more dashes.
  return line + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

struct UploadRow {
  const char* what;
  std::string boundary;  // of CONTENT_TYPE
  std::string body;
  int result;               // VelkCgiLoadUploadParams
  int code;                 // UploadStatus.code
  const char* a;            // the field "a" afterwards; nullptr: not checked
  // The default lets a row stop after six values and announce its true size.
  std::string length = "";  // CONTENT_LENGTH; "": the body's length
};

vt::ChildResult LoadForm(const UploadRow& r) {
  vt::ChildOptions o;
  o.env = {{"REQUEST_METHOD", "POST"},
           {"CONTENT_TYPE", "multipart/form-data; boundary=" + r.boundary},
           {"CONTENT_LENGTH", r.length.empty() ? std::to_string(r.body.size()) : r.length},
           {"VELKCGI_UPLOAD_WAIT", "2"},
           {"VELKCGI_UPLOAD_DRAIN_WAIT", "1"}};
  o.stdin_pieces = {r.body};
  // A load that waits for input that never comes then ends as a timed-out child, which the tests
  // report, and does not hang the run.
  o.timeout_ms = 30000;
  return vt::RunChild(o, [] {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/tmp") != 1) return 99;
    UploadStatus st{};
    char boundary[256] = "", name[128] = "", file[256] = "";
    int r = VelkCgiLoadUploadParams(&ctx, nullptr, &st, boundary, sizeof boundary, name,
                                    sizeof name, file, sizeof file);
    // Long values are shown by their length only.
    std::string a = VelkCgiGetCGIParam(&ctx, "a", "(none)");
    if (a.size() > 80) a = std::to_string(a.size()) + " bytes";
    printf("code=%d\na=%s\nname=%s\npeak=%ld\n", st.code, a.c_str(), name, PeakMiB());
    fflush(stdout);
    VelkCgiFree(&ctx);
    return r;
  });
}

TEST(Hostile, MultipartBodies) {
  vt::TempRoot root;
  const std::string b70(70, 'b');
  const std::string b300(300, 'B');
  const std::string mib(1 << 20, 'h');
  const UploadRow rows[] = {
      {"boundary of 70 characters", b70, Part("--" + b70, "a", "1") + "--" + b70 + "--\r\n", 2, 1,
       "1"},
      // Multipart allows at most 70 characters: refused before anything is read.
      {"boundary of 300 characters", b300, Part("--" + b300, "a", "1") + "--" + b300 + "--\r\n", -1,
       -9, nullptr},
      {"1 MiB header line without a line feed", "xB", "--xB\r\nContent-Disposition: " + mib, -1, -9,
       "(none)"},
      {"1 MiB before the first boundary", "xB",
       mib + "\r\n" + Part("--xB", "a", "1") + "--xB--\r\n", -1, -9, "(none)"},
      {"1 MiB field value without a line feed", "xB", Part("--xB", "a", mib) + "--xB--\r\n", -1, -9,
       nullptr},
  };
  // CONTENT_LENGTH of a form: no usable length is -6 before anything is read;
  // a length far beyond a body that still ends with its closing line loads
  // the form.
  const std::string form = Part("--xB", "a", "1") + "--xB--\r\n";
  const UploadRow lengths[] = {
      {"CONTENT_LENGTH huge", "xB", form, -1, -6, "(none)", "99999999999999999999999"},
      {"CONTENT_LENGTH 2^64", "xB", form, -1, -6, "(none)", "18446744073709551616"},
      {"CONTENT_LENGTH negative", "xB", form, -1, -6, "(none)", "-40"},
      {"CONTENT_LENGTH non-numeric", "xB", form, -1, -6, "(none)", "forty"},
      {"CONTENT_LENGTH 400,000,000, short body", "xB", form, 2, 1, "1", "400000000"},
  };
  for (const UploadRow& r : lengths) {
    auto res = LoadForm(r);
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(res.returned) << res.err;
    EXPECT_EQ(r.result, res.ret);
    EXPECT_EQ(std::to_string(r.code), Printed(res, "code"));
    EXPECT_EQ(r.a, Printed(res, "a"));
    EXPECT_LT(std::stol(Printed(res, "peak")), 256) << "MiB";
  }
  for (const UploadRow& r : rows) {
    auto res = LoadForm(r);
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(res.returned) << "signal " << res.signal << " timed out " << res.timed_out << "\n"
                              << res.err;
    EXPECT_EQ(r.result, res.ret);
    EXPECT_EQ(std::to_string(r.code), Printed(res, "code"));
    if (r.a != nullptr) {
      EXPECT_EQ(r.a, Printed(res, "a"));
    }
    EXPECT_LT(std::stol(Printed(res, "peak")), 256) << "MiB";
  }
}

// ---- forwarded headers --------------------------------------------------------

TEST(Hostile, ForwardedHeadersWithThousandsOfElements) {
  vt::TempRoot root;
  auto list = [](int n, const std::function<std::string(int)>& item) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + item(i);
    return s;
  };
  // Gives a different address for each index used here, with no octet above 249. For 4999 it is
  // 4999 / 250 = 19 and 4999 % 250 = 249, so 10.19.249.1.
  auto addr = [](int i) {
    return "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1";
  };
  struct Row {
    const char* what;
    std::string remote;
    std::string xff;
    std::string client;  // HTTP_CLIENT_IP, "" none
    std::string want;
  } rows[] = {
      {"5000 addresses", "127.0.0.1", list(5000, addr), "", addr(4999)},
      {"5000 elements, the client first", "127.0.0.1",
       "203.0.113.5, " + list(5000, [](int) { return std::string("127.0.0.1"); }), "",
       "203.0.113.5"},
      {"5000 junk elements", "127.0.0.1",
       list(5000, [](int i) { return "--x" + std::to_string(i); }), "", "127.0.0.1"},
      {"5000 empty elements", "127.0.0.1", std::string(5000, ','), "198.51.100.3", "198.51.100.3"},
      {"an untrusted peer", "192.0.2.1", list(5000, addr), "198.51.100.3", "192.0.2.1"},
  };
  for (const Row& r : rows) {
    vt::ChildOptions o;
    o.env = {{"REMOTE_ADDR", r.remote}, {"HTTP_X_FORWARDED_FOR", r.xff}};
    if (!r.client.empty()) o.env.emplace_back("HTTP_CLIENT_IP", r.client);
    auto res = vt::RunChild(o, [] {
      char buf[65] = "";
      int got = VelkCgiGetRemoteIP(buf, sizeof buf);
      // Asked about the address just found, so the denial check also runs on the outcome of each
      // long list.
      int denied = VelkCgiIsDeniedIP(buf);
      printf("addr=%s\ndenied=%d\n", buf, denied);
      fflush(stdout);
      return got;
    });
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(res.returned) << res.err;
    EXPECT_EQ(0, res.ret);
    EXPECT_EQ(r.want, Printed(res, "addr"));
    EXPECT_EQ("0", Printed(res, "denied"));
  }
}

}  // namespace
