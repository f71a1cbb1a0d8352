// The header block, the three redirects and the browser type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "cgi_test_util.h"
#include "support/root.h"

namespace {

using cgitest::Env;
using cgitest::NewContext;
using cgitest::Request;
using cgitest::Visible;

const char kP3P[] = "CP=\"IDC DSP COR ADM DEVi TAIi PSA PSD IVAi IVDi CONi HIS OUR IND CNT\"";

TEST(PrintHTTPHeader, OnlyTheP3PLineAfterInit) {
  vt::TempRoot root;
  auto r = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    // -1 sets a failed init apart from the 0 or 1 of the print call. The init itself puts the P3P
    // line into the header table.
    if (VelkCgiInitEx(&ctx, 15, 0, "app", "/tmp") != 1) return -1;
    int rc = VelkCgiPrintHTTPHeader(&ctx);
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(r.ret, 1) << r.LogText();
  EXPECT_EQ(Visible(r.out), Visible(std::string("P3P: ") + kP3P + "\r\n\r\n"));
}

TEST(PrintHTTPHeader, HeaderLinesThenCookiesEachEndingInCRLF) {
  vt::TempRoot root;
  auto one = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    VelkCgiSetHTTPHeader(&ctx, "Content-type", "text/html");
    // The value is percent-encoded, so the blank becomes %20. The 0 and the nullptr leave no trace
    // in the printed line, while the final 1 adds "secure".
    VelkCgiSetCookies(&ctx, "id", "a b", 0, "/", nullptr, 1);
    int rc = VelkCgiPrintHTTPHeader(&ctx);
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(one.ret, 1);
  EXPECT_EQ(Visible(one.out),
            Visible("Content-type: text/html\r\nSet-Cookie: id=a%20b;path=/;secure\r\n\r\n"));

  auto many = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    VelkCgiSetHTTPHeader(&ctx, "Content-type", "text/plain");
    VelkCgiSetHTTPHeader(&ctx, "X-A", "1");
    VelkCgiSetHTTPHeader(&ctx, "X-B", "2");
    VelkCgiSetHTTPHeader(&ctx, "X-A", "3");  // replaces
    VelkCgiSetCookies(&ctx, "c1", "v1", 0, nullptr, nullptr, 0);
    // -1 prints an expiry one second after the epoch, which makes a browser delete the cookie.
    VelkCgiSetCookies(&ctx, "c2", "v2", -1, nullptr, nullptr, 0);
    int rc = VelkCgiPrintHTTPHeader(&ctx);
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(many.ret, 1);
  // With fewer than four characters size() - 4 would wrap, and substr throws when its start lies
  // past the end.
  ASSERT_GE(many.out.size(), 4u);
  EXPECT_EQ(many.out.substr(many.out.size() - 4), "\r\n\r\n");
  std::vector<std::string> lines;
  // Cuts at each CRLF and stops the test at text that lacks one. Six lines are expected: three
  // headers, two cookies and the empty line that ends the block.
  for (size_t pos = 0; pos < many.out.size();) {
    size_t end = many.out.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << Visible(many.out);
    lines.push_back(many.out.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 6u) << Visible(many.out);
  EXPECT_EQ(lines.back(), "");
  // Compared as sets, because the order inside each group is left open. What is fixed is that
  // headers fill the first three places and cookies the next two.
  std::set<std::string> headers(lines.begin(), lines.begin() + 3);
  std::set<std::string> cookies(lines.begin() + 3, lines.begin() + 5);
  EXPECT_EQ(headers, (std::set<std::string>{"Content-type: text/plain", "X-A: 3", "X-B: 2"}));
  EXPECT_EQ(cookies,
            (std::set<std::string>{"Set-Cookie: c1=v1",
                                   "Set-Cookie: c2=v2;expires=Thu, 01-Jan-1970 00:00:01 GMT"}));
  EXPECT_EQ(many.out.find('\n'), many.out.find("\r\n") + 1);
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'),
            std::count(many.out.begin(), many.out.end(), '\r'));
}

TEST(PrintHTTPHeader, NothingWithoutAHeaderTable) {
  vt::TempRoot root;
  auto r = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    // A cookie alone does not create the header table. The print call then fails as a whole, and
    // the cookie is not sent either.
    VelkCgiSetCookies(&ctx, "c1", "v1", 0, nullptr, nullptr, 0);
    int rc = VelkCgiPrintHTTPHeader(&ctx) + VelkCgiPrintHTTPHeader(nullptr);
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.Logged("VLIBCSzHashEnumKey failed, reason=")) << r.LogText();
}

TEST(PrintHTTPHeader, ALineBreakNeverReachesTheOutput) {
  vt::TempRoot root;
  auto r = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    VelkCgiSetHTTPHeader(&ctx, "X-Ok", "1");
    // Whatever put them there, these would start lines of the client's choosing.
    VLIBCSzHashSetValue(&ctx.phHeader, "X-Bad", "1\r\nSet-Cookie: id=evil");
    // Stored straight in the hash, so the print step meets the break as it is. Here it sits in the
    // name, so checking values alone would not be enough.
    VLIBCSzHashSetValue(&ctx.phHeader, "X-Bad\nX-Evil", "1");
    VelkCgiSetCookies(&ctx, "c", "v", 0, nullptr, nullptr, 0);
    VLIBCSzHashSetValue(&ctx.phOutCookie, "d", "v\r\nX-Evil: 1");
    int rc = VelkCgiPrintHTTPHeader(&ctx);
    VelkCgiFree(&ctx);
    return rc;
  });
  // A bad line is left out and logged while the rest is printed, so the call still counts as a
  // success.
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(Visible(r.out), Visible("X-Ok: 1\r\nSet-Cookie: c=v\r\n\r\n"));
  EXPECT_TRUE(r.Logged("Bad header line skipped")) << r.LogText();
}

struct LocationRow {
  Env env;
  const char* path;
  int result;
  const char* out;
};

TEST(Redirect, PrintsOnlyALocationBlockWithBareLF) {
  vt::TempRoot root;
  const LocationRow rows[] = {
      {{{"HTTP_HOST", "nas:8080"}}, "/login.cgi", 1, "Location: http://nas:8080/login.cgi\n\n"},
      {{{"HTTP_HOST", "nas"}}, "//x", 1, "Location: http://nas//x\n\n"},
      {{{"HTTP_HOST", "nas"}}, "rel.cgi?a=1", 1, "Location: http://nas/rel.cgi?a=1\n\n"},
      {{{"HTTP_HOST", "nas"}}, "", 1, "Location: http://nas/\n\n"},
      // No host: a path of this server, never "http:///a" (the browser would
      // read "a" as the host) nor "//evil" or "/\\evil".
      {{}, "/a", 1, "Location: /a\n\n"},
      {{}, "//evil.example/a", 1, "Location: /evil.example/a\n\n"},
      {{}, "/\\evil.example/a", 1, "Location: /evil.example/a\n\n"},
      {{{"HTTP_HOST", ""}}, "a?b=1", 1, "Location: /a?b=1\n\n"},
      {{{"HTTP_HOST", "nas"}, {"HTTPS", "on"}}, "/a", 1, "Location: https://nas/a\n\n"},
      {{{"HTTP_HOST", "nas"}, {"HTTPS", "ON"}}, "/a", 1, "Location: https://nas/a\n\n"},
      // X-Forwarded-Proto counts from a trusted proxy only
      {{{"HTTP_HOST", "nas"}, {"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_X_FORWARDED_PROTO", "HTTPS"}},
       "/a",
       1,
       "Location: https://nas/a\n\n"},
      {{{"HTTP_HOST", "nas"}, {"REMOTE_ADDR", "192.0.2.7"}, {"HTTP_X_FORWARDED_PROTO", "https"}},
       "/a",
       1,
       "Location: http://nas/a\n\n"},
      {{{"HTTP_HOST", "nas"}, {"HTTP_X_FORWARDED_PROTO", "https"}},
       "/a",
       1,
       "Location: http://nas/a\n\n"},
      {{{"HTTP_HOST", "nas"}, {"HTTPS", "off"}}, "/a", 1, "Location: http://nas/a\n\n"},
      {{{"HTTP_HOST", "nas"}, {"HTTPS", "1"}}, "/a", 1, "Location: http://nas/a\n\n"},
      {{{"HTTP_HOST", "nas"}, {"HTTP_X_FORWARDED_PROTO", "http"}},
       "/a",
       1,
       "Location: http://nas/a\n\n"},
      // A line break would end the Location line and start one of the caller's input.
      {{{"HTTP_HOST", "nas"}}, "/a\r\nSet-Cookie: id=evil", 0, ""},
      {{{"HTTP_HOST", "nas"}}, "/a\nX: 1", 0, ""},
      {{{"HTTP_HOST", "nas"}}, "/a\r", 0, ""},
      {{{"HTTP_HOST", "nas"}}, nullptr, 0, ""},
      {{{"HTTP_HOST", "nas\r\nSet-Cookie: id=evil"}}, "/a", 0, ""},
      // Only host[:port] names the host; anything else leaves it out.
      {{{"HTTP_HOST", "good@evil"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "good:80@evil.example"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "evil.example/x"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "evil.example\\x"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "nas?x"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "nas#x"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "nas:"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "nas:80a"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "nas:123456"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "nas b"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "[::1"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "[nas]"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "[::1]x"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "n%zzas"}}, "/a", 1, "Location: /a\n\n"},
      {{{"HTTP_HOST", "192.168.1.5:5000"}}, "/a", 1, "Location: http://192.168.1.5:5000/a\n\n"},
      {{{"HTTP_HOST", "[::1]:8443"}}, "/a", 1, "Location: http://[::1]:8443/a\n\n"},
      {{{"HTTP_HOST", "[fe80::1]"}}, "/a", 1, "Location: http://[fe80::1]/a\n\n"},
      {{{"HTTP_HOST", "my-nas.local"}}, "/a", 1, "Location: http://my-nas.local/a\n\n"},
      {{{"HTTP_HOST", "n%41s_~"}}, "/a", 1, "Location: http://n%41s_~/a\n\n"},
  };
  for (const auto& row : rows) {
    auto r = Request(row.env, {}, [&row] {
      CgiContext ctx = NewContext();
      // The redirect prints a block of its own without the context's header table; this line in
      // the output would fail the row.
      VelkCgiSetHTTPHeader(&ctx, "X-Not-Printed", "1");
      int rc = VelkCgiRedirect(&ctx, row.path);
      VelkCgiFree(&ctx);
      return rc;
    });
    std::string id = "path " + Visible(row.path ? row.path : "(null)");
    for (const auto& [k, v] : row.env) id += " " + k + "=" + v;
    EXPECT_EQ(r.ret, row.result) << id;
    EXPECT_EQ(Visible(r.out), Visible(row.out)) << id;
  }
  EXPECT_EQ(VelkCgiRedirect(nullptr, "/a"), 0);
}

// The page as the browser gets it, with target inside the replace call.
std::string Page(const std::string& target) {
  // Compared byte for byte, so tabs and blanks at line ends count. The header ends in CRLF, the
  // page's own lines in LF. target goes in as given, so callers pass the escaped form.
  return "Content-type: text/html; charset=\"UTF-8\"\r\n\r\n"
         "<html>\n"
         "<body onload=\"OnLoad();\">\n"
         " \t\t\t\t<script type=\"text/javascript\" language=\"javascript\"> \n"
         " \t\t \t\t\tfunction OnLoad(){ \n"
         "\t\t\ttop.window.location.replace(\"" +
         target +
         "\") \n"
         "\t\t} \n"
         " \t\t\t\t</script> \n"
         " \t\t   </body>\n"
         "</html>\n";
}

TEST(RedirectOutFrame, PrintsTheTopWindowPage) {
  vt::TempRoot root;
  struct Row {
    const char* url;
    const char* query;
    // A "?" joins the two only if the query has text, so null and empty both give the bare url. An
    // empty url leaves "?a=1".
    const char* target;
  } rows[] = {
      {"/index.cgi", "a=1", "/index.cgi?a=1"},
      {"/index.cgi", "", "/index.cgi"},
      {"/index.cgi", nullptr, "/index.cgi"},
      {"", "a=1", "?a=1"},
  };
  for (const auto& row : rows) {
    auto r = Request({}, {}, [&row] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiRedirectOutFrame(&ctx, row.url, row.query);
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_EQ(r.ret, 1);
    EXPECT_EQ(Visible(r.out), Visible(Page(row.target)))
        << "url " << row.url << " query " << (row.query ? row.query : "(null)");
  }
  auto keeps = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    VelkCgiSetHTTPHeader(&ctx, "Content-type", "text/plain");
    int rc = VelkCgiRedirectOutFrame(&ctx, "/x", nullptr);
    rc += VelkCgiRedirectOutFrame(nullptr, "/x", nullptr);
    // The sum must stay 1: success with a null context would make it 2, with a null url 11. The
    // page also keeps its own content type instead of the text/plain set above.
    rc += VelkCgiRedirectOutFrame(&ctx, nullptr, nullptr) * 10;
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(keeps.ret, 1);
  EXPECT_EQ(Visible(keeps.out), Visible(Page("/x")));
}

// The scheme has to be found as a browser finds it, which drops leading blanks and control
// characters, and tabs and line breaks anywhere. So "java", a tab and "script:" is still
// javascript:. A colon after "?" or "/" ends no scheme, which keeps index.cgi?a=b:c and ./x:y
// relative.
TEST(RedirectOutFrame, SendsTheWindowOnlyToRelativeOrHttpAddresses) {
  vt::TempRoot root;
  struct Row {
    const char* url;
    int result;
  } rows[] = {
      {"javascript:alert(1)", 0},
      {"JavaScript:alert(1)", 0},
      {"java\tscript:alert(1)", 0},
      {"java\nscript:alert(1)", 0},
      {" javascript:alert(1)", 0},
      {"\x01javascript:alert(1)", 0},
      {"data:text/html,<script>alert(1)</script>", 0},
      {"vbscript:x", 0},
      {"file:///etc/passwd", 0},
      {"/index.cgi", 1},
      {"index.cgi?a=b:c", 1},
      {"a b:c", 1},  // no scheme: a relative path
      {"./x:y", 1},
      {"?q=1", 1},
      {"#top", 1},
      {"//nas.local/x", 1},
      {"http://nas.local/x", 1},
      {"HTTPS://nas.local:5001/", 1},
      {"", 1},
  };
  for (const auto& row : rows) {
    auto r = Request({}, {}, [&row] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiRedirectOutFrame(&ctx, row.url, "a=1");
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_EQ(r.ret, row.result) << Visible(row.url);
    if (row.result == 0) {
      EXPECT_EQ(r.out, "") << Visible(row.url);
      EXPECT_TRUE(r.Logged(") Bad parameter.")) << Visible(row.url) << r.LogText();
    } else {
      EXPECT_NE(r.out.find("top.window.location.replace("), std::string::npos) << Visible(row.url);
    }
  }
}

// Evaluates the JavaScript string literal body with node, as the browser
// would, and returns the text it denotes (hex-encoded to survive any byte).
std::string EvaluateJsString(const vt::TempRoot& root, const std::string& literal_body) {
  std::string script = root.dir() + "/eval.js";
  // The literal goes between the double quotes unchanged, so a quote or line break left unescaped
  // would give a syntax error or another text.
  vt::WriteFile(script, "process.stdout.write(Buffer.from(\"" + literal_body +
                            "\", 'utf8').toString('hex'));\n");
  std::string out = root.dir() + "/eval.out";
  // "(node failed)" cannot equal a string of hex digits, so a missing node fails the test instead
  // of passing unseen.
  if (vt::Sh("node '" + script + "' > '" + out + "' 2>&1") != 0) return "(node failed)";
  return vt::ReadFile(out);
}

std::string Hex(const std::string& s) {
  std::string out;
  char buf[3];
  // The unsigned type matters: a signed 0xC3 would widen to a negative int and print as ffffffc3,
  // while buf has room for two digits and the NUL.
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

TEST(RedirectOutFrame, EscapesUrlAndQueryForTheScriptString) {
  vt::TempRoot root;
  struct Row {
    std::string url;
    std::string query;
    std::string target;  // the text inside the replace call's quotes
  } rows[] = {
      {"/a.cgi", "x=1&y=2", "/a.cgi?x=1\\x26y=2"},
      {"/a.cgi", "\");alert(1);//", "/a.cgi?\\x22);alert(1);//"},
      {"/a.cgi", "</script><script>alert(1)</script>",
       "/a.cgi?\\x3C/script\\x3E\\x3Cscript\\x3Ealert(1)\\x3C/script\\x3E"},
      {"/a'b.cgi", "q=\\'", "/a\\x27b.cgi?q=\\x5C\\x27"},
      {"/a.cgi", "l=1\r\n2\t3\x01\x7F", "/a.cgi?l=1\\x0D\\x0A2\\x093\\x01\\x7F"},
      {"/a.cgi", "u=\xE2\x80\xA8\xE2\x80\xA9", "/a.cgi?u=\\u2028\\u2029"},
      {"/a.cgi", "u=\xC3\xA9\xE2\x80\xA0", "/a.cgi?u=\xC3\xA9\xE2\x80\xA0"},
      {"/a.cgi", "p=%3Cb%3E+ok", "/a.cgi?p=%3Cb%3E+ok"},
  };
  for (const auto& row : rows) {
    auto r = Request({}, {}, [&row] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiRedirectOutFrame(&ctx, row.url.c_str(), row.query.c_str());
      VelkCgiFree(&ctx);
      return rc;
    });
    std::string id = "url " + Visible(row.url) + " query " + Visible(row.query);
    EXPECT_EQ(r.ret, 1) << id;
    EXPECT_EQ(Visible(r.out), Visible(Page(row.target))) << id;
    // The browser still goes to the address the caller gave.
    EXPECT_EQ(EvaluateJsString(root, row.target), Hex(row.url + "?" + row.query)) << id;
  }
}

// Reasons -1 and -3 add an error name; the others tried, -2, 0 and 1, leave it out. The query goes
// through the page's script escaping, so the "&" before service_type appears as \x26. The service
// number is printed signed, down to -2147483648.
TEST(RedirectLogin, BuildsTheLoginQuery) {
  vt::TempRoot root;
  struct Row {
    int reason;
    int service;
    const char* target;
  } rows[] = {
      {-1, 3, "/index.cgi?error=error_timeout\\x26service_type=3"},
      {-3, 0, "/index.cgi?error=error_interrupt\\x26service_type=0"},
      {-2, 3, "/index.cgi?service_type=3"},
      {0, -7, "/index.cgi?service_type=-7"},
      {1, 2147483647, "/index.cgi?service_type=2147483647"},
      {-3, -2147483647 - 1, "/index.cgi?error=error_interrupt\\x26service_type=-2147483648"},
  };
  for (const auto& row : rows) {
    auto r = Request({}, {}, [&row] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiRedirectLogin(&ctx, row.reason, row.service);
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_EQ(r.ret, 1) << "reason " << row.reason;
    EXPECT_EQ(Visible(r.out), Visible(Page(row.target))) << "reason " << row.reason;
  }
  EXPECT_EQ(VelkCgiRedirectLogin(nullptr, -1, 1), 0);
}

// The rows fix the order: Safari before Firefox, both before the two IE types, and WinIE before
// MacIE. IE needs MSIE and a platform word together, so MSIE alone matches nothing. Case counts:
// "msie windows safari" gives NULL. The Chrome agent ends in Safari/537.36 and is therefore
// reported as Safari.
TEST(GetBrowserType, FirstMatchInTheListWins) {
  vt::TempRoot root;
  struct Row {
    const char* agent;  // nullptr: unset
    const char* type;   // nullptr: NULL
    const char* logged;
  } rows[] = {
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "WinIE", nullptr},
      {"Mozilla/4.0 (compatible; MSIE 5.23; Mac_PowerPC)", "MacIE", nullptr},
      {"MSIE Windows Mac", "WinIE", nullptr},
      {"MSIE Safari", "Safari", nullptr},
      {"MSIE Firefox", "Firefox", nullptr},
      {"Windows Mac Firefox", "Firefox", nullptr},
      {"Firefox Safari", "Safari", nullptr},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "Firefox",
       nullptr},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
       "Safari/537.36",
       "Safari", nullptr},
      {"msie windows safari", nullptr, "Unkown Browser Type : msie windows safari"},
      {"MSIE", nullptr, "Unkown Browser Type : MSIE"},
      {"curl/8.0", nullptr, "Unkown Browser Type : curl/8.0"},
      {"", nullptr, "Unkown Browser Type : "},
      {nullptr, nullptr, "No match string in env"},
  };
  for (const auto& row : rows) {
    Env env;
    if (row.agent != nullptr) env.emplace_back("HTTP_USER_AGENT", row.agent);
    auto r = Request(env, {}, [] {
      const char* t = VelkCgiGetBrowserType();
      fputs(t != nullptr ? t : "(null)", stdout);
      return 0;
    });
    std::string id = std::string("agent ") + (row.agent ? row.agent : "(unset)");
    EXPECT_EQ(r.out, row.type ? row.type : "(null)") << id;
    if (row.logged != nullptr) {
      EXPECT_TRUE(r.Logged(row.logged)) << id << "\n" << r.LogText();
    }
  }
  // One static buffer, refilled by every call.
  auto r = Request({{"HTTP_USER_AGENT", "Firefox"}}, {}, [] {
    const char* first = VelkCgiGetBrowserType();
    setenv("HTTP_USER_AGENT", "Safari", 1);
    const char* second = VelkCgiGetBrowserType();
    // Equal addresses mean that first now reads Safari too, so a caller that needs a result after
    // the next call must copy it.
    printf("%d %s", first == second, second);
    return 0;
  });
  EXPECT_EQ(r.out, "1 Safari");
}

}  // namespace
