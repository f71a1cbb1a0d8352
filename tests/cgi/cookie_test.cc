// Incoming and outgoing cookies, the percent-encoder and the combined lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cgi_test_util.h"
#include "support/root.h"

namespace {

using cgitest::Dump;
using cgitest::Env;
using cgitest::NewContext;
using cgitest::Request;
using cgitest::Visible;

// One Cookie header and what loading it must give. In table, "" means that the hash exists without
// entries and "(none)" that there is no hash. A null logged demands an empty log; it does not mean
// that the log goes unchecked.
struct InRow {
  const char* method;
  const char* cookie;  // nullptr: HTTP_COOKIE unset
  int result;
  const char* table;
  const char* logged;
};

// The method matters because of "+": GET and HEAD keep it, POST and an unset method turn it into a
// blank. An unset or empty header returns 0 without a table, while ";;;" returns 0 with an empty
// table and a logged reason. A header whose pairs are all skipped or blank can still return 1, as
// the row with only blanks between its semicolons shows.
TEST(LoadInCookies, ParsesTheCookieHeader) {
  vt::TempRoot root;
  const InRow rows[] = {
      {"GET", "id=abc; lang=enu", 1, "id=abc\nlang=enu\n", nullptr},
      {"GET", ";;id=abc", 1, "id=abc\n", nullptr},
      {"GET", ";;;", 0, "", "strtok_r failed, reason="},
      {"GET", "", 0, "(none)", nullptr},
      {"GET", nullptr, 0, "(none)", nullptr},
      {"GET", "a; id=abc", 1, "id=abc\n", nullptr},    // no "=": skipped
      {"GET", "bad=%zz; ok=1", 1, "ok=1\n", nullptr},  // broken escape: skipped
      {"GET", "a=x%20y", 1, "a=x y\n", nullptr},
      {"POST", "a=x%20y", 1, "a=x y\n", nullptr},
      {"GET", "v=1+2", 1, "v=1+2\n", nullptr},
      {"HEAD", "v=1+2", 1, "v=1+2\n", nullptr},
      {"POST", "v=1+2", 1, "v=1 2\n", nullptr},
      {nullptr, "v=1+2", 1, "v=1 2\n", nullptr},
      // Only ";" ends the first pair; later pairs also end at blanks.
      {"GET", "a=1 b=2; c=3", 1, "a=1 b=2\nc=3\n", nullptr},
      {"GET", "c=3; a=1 b=2", 1, "a=1\nb=2\nc=3\n", nullptr},
      {"GET", " id=1", 1, " id=1\n", nullptr},
      {"GET", "x=1;x=2", 1, "x=2\n", nullptr},
      {"GET", "k==v", 1, "k==v\n", nullptr},
      {"GET", "=v", 1, "=v\n", nullptr},
      {"GET", "%41=1", 1, "%41=1\n", nullptr},  // names are not decoded
      {"GET", ";  ; ", 1, "", nullptr},
      {"GET", "a=1;;  ;b=2", 1, "a=1\nb=2\n", nullptr},
      // The session cookie twice: the same value is that session; two
      // different ones give no session (a planted later cookie never wins).
      {"GET", "id=A; lang=enu; id=A", 1, "id=A\nlang=enu\n", nullptr},
      {"GET", "id=A; id=B", 1, "", "two different session cookies"},
      {"GET", "id=A; x=1; id=B; id=A", 1, "x=1\n", "two different session cookies"},
      {"GET", "id=A; id=", 1, "", "two different session cookies"},
  };
  for (const auto& row : rows) {
    Env env;
    // Null rows add no variable at all, since an unset variable and an empty one are separate
    // cases.
    if (row.method != nullptr) env.emplace_back("REQUEST_METHOD", row.method);
    if (row.cookie != nullptr) env.emplace_back("HTTP_COOKIE", row.cookie);
    // The child has its own environment, so no row can affect the next. Its standard output
    // carries the table back and its return value the result code.
    auto r = Request(env, {}, [] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiLoadInCookies(&ctx);
      // The table has to be printed before VelkCgiFree, which releases it with the context.
      fputs(Dump(ctx.phInCookie).c_str(), stdout);
      VelkCgiFree(&ctx);
      return rc;
    });
    std::string id = std::string("cookie ") + (row.cookie ? row.cookie : "(unset)") + " method " +
                     (row.method ? row.method : "(unset)");
    ASSERT_TRUE(r.returned) << id;
    EXPECT_EQ(r.ret, row.result) << id;
    EXPECT_EQ(r.out, row.table) << id;
    if (row.logged != nullptr) {
      EXPECT_TRUE(r.Logged(row.logged)) << id << "\n" << r.LogText();
    } else {
      // Skipped pairs, such as one without "=" or with a broken escape, must go without a log
      // line.
      EXPECT_TRUE(r.log.empty()) << id << "\n" << r.LogText();
    }
  }
  // A null context is refused and logged even though there is a cookie to read.
  auto null_ctx =
      Request({{"HTTP_COOKIE", "a=1"}}, {}, [] { return VelkCgiLoadInCookies(nullptr); });
  EXPECT_EQ(null_ctx.ret, 0);
  EXPECT_TRUE(null_ctx.Logged("velkcgi:")) << null_ctx.LogText();
  EXPECT_TRUE(null_ctx.Logged(" Bad parameter")) << null_ctx.LogText();
}

// The lookup reads only the loaded table: HTTP_COOKIE is set from the start, yet the first call
// gives the default.
TEST(GetInCookies, LooksUpWithoutLoading) {
  vt::TempRoot root;
  auto r = Request({{"HTTP_COOKIE", "id=abc"}}, {}, [] {
    CgiContext ctx = NewContext();
    printf("%s,", VelkCgiGetInCookies(&ctx, "id", "-"));  // not loaded yet
    VelkCgiLoadInCookies(&ctx);
    // In turn a hit, an unknown name, a null name and a null context; the last three give the
    // default.
    printf("%s,%s,%s,%s", VelkCgiGetInCookies(&ctx, "id", "-"),
           VelkCgiGetInCookies(&ctx, "no", "-"), VelkCgiGetInCookies(&ctx, nullptr, "-"),
           VelkCgiGetInCookies(nullptr, "id", "-"));
    VelkCgiFree(&ctx);
    return 0;
  });
  EXPECT_EQ(r.out, "-,abc,-,-,-");
}

// Arguments of one outgoing cookie and what must be stored. With minutes at 0 there is no expiry,
// a negative number gives a fixed date in 1970, and a positive one is added to the client's time.
// Any secure value other than 0 counts as set, as the row with 7 shows. text is the stored value
// with its attributes but without the name; "(none)" means nothing was stored.
struct OutRow {
  const char* client_time;  // the request parameter, nullptr: none
  const char* name;
  const char* value;
  int minutes;
  const char* path;
  const char* domain;
  int secure;
  int result;
  std::string text;  // the stored cookie text
};

// An example of the expiry: client_time 60 and one minute give 60 + 60 = 120 seconds after the
// epoch, hence 00:02:00. In the same way 1700000000 plus 60 minutes is 1700003600, which is
// 23:13:20 on 14 November 2023. The attributes come in a fixed order: expires, path, domain,
// secure.
TEST(SetCookies, ComposesValueAndAttributes) {
  vt::TempRoot root;
  const std::string long_value(300, 'a');
  // 300 characters with the slash, so the path alone breaks the limit although the value beside it
  // is a single letter.
  const std::string long_path = "/" + std::string(299, 'p');
  // 255 characters with ";path=/;secure" (14), and one more.
  const std::string fits(241, 'x');
  const std::string just_over(242, 'x');
  const std::string slashes85(85, '/');
  // Each "/" takes three characters once encoded. 86 of them make 258, so a value far below the
  // limit as typed is still refused.
  const std::string slashes86(86, '/');
  std::string encoded85;
  // Built by hand and not with the library's encoder, so that the expected text does not depend on
  // the code under test.
  for (int i = 0; i < 85; ++i) encoded85 += "%2F";
  const OutRow rows[] = {
      {nullptr, "id", "abc", 0, nullptr, nullptr, 0, 1, "abc"},
      {nullptr, "id", "abc", 0, "/", nullptr, 1, 1, "abc;path=/;secure"},
      {nullptr, "id", "a b/c", 0, nullptr, "nas.local", 0, 1, "a%20b%2Fc;domain=nas.local"},
      {"60", "id", "abc", 1, nullptr, nullptr, 0, 1, "abc;expires=Thu, 01-Jan-1970 00:02:00 GMT"},
      {nullptr, "id", "abc", -1, nullptr, nullptr, 0, 1,
       "abc;expires=Thu, 01-Jan-1970 00:00:01 GMT"},
      {"1700000000", "my_id-2", "v", 60, "/a", "d", 7, 1,
       "v;expires=Tue, 14-Nov-2023 23:13:20 GMT;path=/a;domain=d;secure"},
      {"1700000000", "id", "v", -5, nullptr, nullptr, 0, 1,
       "v;expires=Thu, 01-Jan-1970 00:00:01 GMT"},
      {nullptr, "id", "", 0, nullptr, nullptr, 0, 1, ""},
      // A text over 255 characters is refused whole: a cut would drop the
      // attributes after it.
      {nullptr, "id", long_value.c_str(), 0, nullptr, nullptr, 0, 0, "(none)"},
      {nullptr, "id", "v", 0, long_path.c_str(), nullptr, 1, 0, "(none)"},
      {nullptr, "id", fits.c_str(), 0, "/", nullptr, 1, 1, fits + ";path=/;secure"},
      {nullptr, "id", just_over.c_str(), 0, "/", nullptr, 1, 0, "(none)"},
      // The limit counts the encoded text: 85 "/" become 255 characters.
      {nullptr, "id", slashes85.c_str(), 0, nullptr, nullptr, 0, 1, encoded85},
      {nullptr, "id", slashes86.c_str(), 0, nullptr, nullptr, 0, 0, "(none)"},
      // ";" and control characters in path or domain would add attributes.
      {nullptr, "id", "v", 0, "/;domain=evil.example", nullptr, 0, 0, "(none)"},
      {nullptr, "id", "v", 0, nullptr, "nas.local;secure", 0, 0, "(none)"},
      {nullptr, "id", "v", 0, "/a\tb", nullptr, 0, 0, "(none)"},
      {nullptr, "id", "v", 0, nullptr, "d\x7F", 0, 0, "(none)"},
      {nullptr, "id", "v", 0, "/\x01", nullptr, 0, 0, "(none)"},
      {nullptr, "id", "v", 0, "/a b,c", "x-y.example", 0, 1, "v;path=/a b,c;domain=x-y.example"},
      // Refused names and arguments: nothing stored.
      {nullptr, "my.id", "v", 0, nullptr, nullptr, 0, 0, "(none)"},
      {nullptr, "a;b", "v", 0, nullptr, nullptr, 0, 0, "(none)"},
      {nullptr, "a=b", "v", 0, nullptr, nullptr, 0, 0, "(none)"},
      {nullptr, "", "v", 0, nullptr, nullptr, 0, 0, "(none)"},
      {nullptr, "id", nullptr, 0, nullptr, nullptr, 0, 0, "(none)"},
      // A line break in path or domain would start a header of the caller's input.
      {nullptr, "id", "v", 0, "/\r\nSet-Cookie: x=1", nullptr, 0, 0, "(none)"},
      {nullptr, "id", "v", 0, nullptr, "d\nX: 1", 0, 0, "(none)"},
      {nullptr, "id", "v", 0, "/\r", nullptr, 0, 0, "(none)"},
  };
  for (const auto& row : rows) {
    Env env = {{"REQUEST_METHOD", "GET"}};
    // The client's clock arrives as an ordinary request parameter, so the child finds it in the
    // query string.
    if (row.client_time != nullptr)
      env.emplace_back("QUERY_STRING", std::string("client_time=") + row.client_time);
    auto r = Request(env, {}, [&row] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiSetCookies(&ctx, row.name, row.value, row.minutes, row.path, row.domain,
                                 row.secure);
      // After a refusal the table may not exist, so it is tested before the lookup. The text
      // belongs to the table and must be printed before the context is freed.
      const char* text = ctx.phOutCookie ? VLIBCSzHashGetValue(ctx.phOutCookie, row.name) : nullptr;
      fputs(text != nullptr ? text : "(none)", stdout);
      VelkCgiFree(&ctx);
      return rc;
    });
    std::string id = std::string("name ") + Visible(row.name) + " value " +
                     Visible(row.value ? row.value : "(null)") + " minutes " +
                     std::to_string(row.minutes) + " path " +
                     Visible(row.path ? row.path : "(null)") + " domain " +
                     Visible(row.domain ? row.domain : "(null)");
    ASSERT_TRUE(r.returned) << id;
    EXPECT_EQ(r.ret, row.result) << id << "\n" << r.LogText();
    EXPECT_EQ(r.out, row.text) << id;
  }
}

TEST(SetCookies, LogsWhyACookieIsRefused) {
  vt::TempRoot root;
  auto r = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    // A name with a dot gets a message of its own, while the null name and the line break in the
    // path below are reported as bad parameters.
    int a = VelkCgiSetCookies(&ctx, "my.id", "SessionSecret42", 0, nullptr, nullptr, 0);
    int b = VelkCgiSetCookies(&ctx, nullptr, "v", 0, nullptr, nullptr, 0);
    int c = VelkCgiSetCookies(&ctx, "id", "v", 0, "/\n", nullptr, 0);
    VelkCgiFree(&ctx);
    // Each call returns 0 or 1, so a sum of 0 means that all three were refused.
    return a + b + c;
  });
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(r.Logged("SetCookies: name can't contains ';=', key=my.id, value=(not logged)"))
      << r.LogText();
  // A refused cookie's value (a session identifier, say) is never logged.
  EXPECT_EQ(r.LogText().find("SessionSecret42"), std::string::npos) << r.LogText();
  int bad = 0;
  for (const auto& l : r.log) bad += l.find(") Bad parameter.") != std::string::npos;
  EXPECT_EQ(bad, 2) << r.LogText();
}

// A 240-character identifier with thirty days, path "/" and secure once gave
// "id=xxx...;expires=Sat, 2": reported as set without its path and flag.
TEST(SetCookies, ACookieThatDoesNotFitIsRefusedAndStoresNothing) {
  vt::TempRoot root;
  auto r = Request({{"REQUEST_METHOD", "GET"}}, {}, [] {
    CgiContext ctx = NewContext();
    // A short cookie under the same name goes first, to show that a refused one leaves the stored
    // one in place.
    int before = VelkCgiSetCookies(&ctx, "id", "old", 0, "/", nullptr, 1);
    const std::string value(240, 'x');
    // 43200 minutes are thirty days. The value has 240 characters, the expiry adds 38, path and
    // secure add 14: 292 in all, over the limit of 255.
    int rc = VelkCgiSetCookies(&ctx, "id", value.c_str(), 43200, "/", nullptr, 1);
    VelkCgiSetHTTPHeader(&ctx, "Content-Type", "text/plain");
    // Prints the header lines to the child's output, so the test sees what would be sent and not
    // only what the table holds.
    VelkCgiPrintHTTPHeader(&ctx);
    VelkCgiFree(&ctx);
    // Packs both results into one number: 10 means that the first cookie was stored and the second
    // refused.
    return before * 10 + rc;
  });
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(r.ret, 10) << r.LogText();
  EXPECT_NE(r.out.find("Set-Cookie: id=old;path=/;secure\r\n"), std::string::npos)
      << Visible(r.out);
  EXPECT_EQ(r.out.find("xxx"), std::string::npos) << r.out;
  EXPECT_TRUE(r.Logged("velkcgi (")) << r.LogText();
  EXPECT_TRUE(r.Logged("does not fit in 255 characters")) << r.LogText();
  EXPECT_EQ(r.LogText().find("xxxx"), std::string::npos) << "the value is not logged";
}

// A missing, zero, negative, non-numeric or overflowing client_time must not reach the date. The
// expiry then counts from the clock of the machine that runs the program.
TEST(SetCookies, ExpiryCountsFromNowWithoutAUsableClientTime) {
  vt::TempRoot root;
  for (const char* client : {"", "client_time=0", "client_time=-5", "client_time=abc",
                             "client_time=99999999999999999999"}) {
    // The child reads the clock between the two readings taken here. Ten minutes are 600 seconds,
    // so the date must lie from before + 600 to after + 600; comparing with one reading would fail
    // whenever a second passes in between.
    time_t before = time(nullptr);
    auto r = Request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", client}}, {}, [] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiSetCookies(&ctx, "id", "v", 10, nullptr, nullptr, 0);
      fputs(VLIBCSzHashGetValue(ctx.phOutCookie, "id"), stdout);
      VelkCgiFree(&ctx);
      return rc;
    });
    time_t after = time(nullptr);
    ASSERT_EQ(r.ret, 1) << client;
    // The prefix has 10 characters, the number skipped below to reach the date. The assertion must
    // come first, since a shorter output would put that pointer beyond its end.
    ASSERT_EQ(r.out.rfind("v;expires=", 0), 0u) << client << ": " << r.out;
    // Zeroed because strptime fills only the fields its format names.
    struct tm tm = {};
    const char* end = strptime(r.out.c_str() + 10, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
    ASSERT_NE(end, nullptr) << r.out;
    // strptime returns the first character it did not read; the terminator there proves that
    // nothing follows the date.
    EXPECT_EQ(*end, '\0') << r.out;
    // timegm takes the fields as UTC, as the GMT in the text demands. mktime would shift them by
    // the local time zone.
    time_t when = timegm(&tm);
    EXPECT_GE(when, before + 600) << client << ": " << r.out;
    EXPECT_LE(when, after + 600) << client << ": " << r.out;
  }
}

// A cookie is deleted by sending it again, empty and long expired. Path and domain have to be
// passed on, because a browser tells cookies apart by name, domain and path and would otherwise
// keep the old one.
TEST(DelCookies, StoresAnEmptyExpiredCookie) {
  vt::TempRoot root;
  auto r = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    int rc = VelkCgiDelCookies(&ctx, "id", "/", nullptr);
    printf("%s|", VLIBCSzHashGetValue(ctx.phOutCookie, "id"));
    rc += VelkCgiDelCookies(&ctx, "lang", nullptr, "nas");
    printf("%s", VLIBCSzHashGetValue(ctx.phOutCookie, "lang"));
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(r.ret, 2);
  EXPECT_EQ(r.out,
            ";expires=Thu, 01-Jan-1970 00:00:01 GMT;path=/|;expires=Thu, 01-Jan-1970 00:00:01 "
            "GMT;domain=nas");
}

// size is the whole room in dst including the terminator: "abc" fits in 4 bytes but not in 3. A
// result of "#######" means that dst was left untouched.
struct EncodeRow {
  const char* src;
  int size;
  int result;
  const char* out;  // dst afterwards (it starts as "#######")
};

// When room runs out the result is -1, and dst holds the terminated part that fitted. An escape
// goes in whole or not at all: "a b" with 5 bytes leaves "a%20", but with 4 only "a", since "%20"
// and the terminator need four more. An empty source, a null one and a size of 0 leave dst alone,
// while a negative size leaves an empty string.
TEST(URLEncode, EncodesAllButUnreservedAndNeverOverflows) {
  const EncodeRow rows[] = {
      {"a b/c", 64, 0, "a%20b%2Fc"},
      {"~", 8, 0, "%7E"},
      {"AZaz09-._", 64, 0, "AZaz09-._"},
      {"\xC3\xA4+&=%", 64, 0, "%C3%A4%2B%26%3D%25"},
      {"abc", 4, 0, "abc"},
      {"abc", 3, -1, "ab"},
      {"a b", 6, 0, "a%20b"},
      {"a b", 5, -1, "a%20"},
      {"a b", 4, -1, "a"},
      {"abc", 1, -1, ""},
      {"", 8, -1, "#######"},
      {nullptr, 8, -1, "#######"},
      {"abc", 0, -1, "#######"},
      {"abc", -1, -1, ""},
  };
  for (const auto& row : rows) {
    char dst[80];
    // The known fill makes a stray write visible. The terminator at index 7 lets an untouched
    // buffer read as seven marks, the text some of the refused rows expect.
    memset(dst, '#', sizeof dst);
    dst[7] = '\0';
    char before[sizeof dst];
    memcpy(before, dst, sizeof dst);
    int rc = VelkCgiURLEncode(row.src, dst, row.size);
    std::string id = std::string("src ") + (row.src ? Visible(row.src) : "(null)") + " size " +
                     std::to_string(row.size);
    EXPECT_EQ(rc, row.result) << id;
    EXPECT_STREQ(dst, row.out) << id;
    // Nothing beyond the caller's size (one byte for a negative size).
    size_t allowed = row.size > 0 ? static_cast<size_t>(row.size) : row.size < 0 ? 1 : 0;
    // Compares from the first byte that is off limits up to the end of the array. For size 3 that
    // is offset 3 and the 77 bytes after it; for size 0 it is the whole buffer.
    EXPECT_EQ(memcmp(dst + allowed, before + allowed, sizeof dst - allowed), 0) << id;
  }
  EXPECT_EQ(VelkCgiURLEncode("a", nullptr, 8), -1);
}

// One lookup of name with all three sources laid out. dflt is more than a fallback here: on GET,
// whether it is null decides if the cookies are asked at all.
struct LookupRow {
  const char* method;
  const char* query;   // nullptr: unset
  const char* cookie;  // nullptr: unset
  const char* body;
  const char* name;
  const char* dflt;
  const char* result;  // nullptr: NULL
};

// Names match whole and by case: in "ab=1&a=2&a=3" the name "a" skips "ab" and takes the first
// hit, 2, and "A" is no match. A value with a broken escape comes back as it was sent. HEAD
// follows the order of POST, cookie before query, but keeps "+" as GET does.
TEST(GetRequestParam, ParametersOnGetThenCookiesThenTheQuery) {
  vt::TempRoot root;
  const LookupRow rows[] = {
      {"GET", "a=q", "a=c", "", "a", "no", "q"},
      // On GET a non-NULL default ends the lookup at the parameters.
      {"GET", "", "c1=v", "", "c1", "no", "no"},
      {"GET", "", "c1=v", "", "c1", nullptr, "v"},
      {"GET", "x=1", nullptr, "", "c1", nullptr, nullptr},
      {"GET", "x=1", nullptr, "", "c1", "d", "d"},
      // Other methods: the cookie first, then the URL's query; the body never.
      {"POST", "a=q", "a=c", "a=b", "a", "d", "c"},
      {"POST", "a=q+1", nullptr, "a=b", "a", "d", "q 1"},
      {"POST", nullptr, nullptr, "a=b", "a", "d", "d"},
      {"POST", "", nullptr, "a=b", "a", "d", "d"},
      {"POST", "ab=1&a=2&a=3", nullptr, "", "a", "d", "2"},
      {"POST", "A=1", nullptr, "", "a", "d", "d"},
      {"POST", "a=%zz", nullptr, "", "a", "d", "%zz"},
      {"HEAD", "a=q+1", "b=c", "", "a", "d", "q+1"},
      {"HEAD", "a=q", "a=c", "", "a", "d", "c"},
  };
  for (const auto& row : rows) {
    // The length is right for the body, so a POST row that does not answer "b" shows that a
    // complete body was there and was not used.
    Env env = {{"REQUEST_METHOD", row.method},
               {"CONTENT_LENGTH", std::to_string(strlen(row.body))}};
    if (row.query != nullptr) env.emplace_back("QUERY_STRING", row.query);
    if (row.cookie != nullptr) env.emplace_back("HTTP_COOKIE", row.cookie);
    auto r = Request(env, {row.body}, [&row] {
      CgiContext ctx = NewContext();
      // Cookies are not found before they are loaded, so this has to come ahead of the lookup.
      VelkCgiLoadInCookies(&ctx);
      const char* v = VelkCgiGetRequestParam(&ctx, row.name, row.dflt);
      // fputs must not get a null pointer, and the substitute text lets a row expect NULL.
      fputs(v != nullptr ? v : "(null)", stdout);
      VelkCgiFree(&ctx);
      return 0;
    });
    std::string id = std::string(row.method) + " query " + (row.query ? row.query : "(unset)") +
                     " cookie " + (row.cookie ? row.cookie : "(unset)") + " name " + row.name +
                     " default " + (row.dflt ? row.dflt : "(null)");
    ASSERT_TRUE(r.returned) << id;
    EXPECT_EQ(r.out, row.result ? row.result : "(null)") << id;
  }
}

// The hit lives as long as the context, but never among the incoming
// cookies: a query's "id" must not turn into the session cookie.
TEST(GetRequestParam, KeepsAQueryHitOutsideTheIncomingCookies) {
  vt::TempRoot root;
  auto r = Request({{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "t=%41"}, {"CONTENT_LENGTH", "0"}},
                   {}, [] {
                     CgiContext ctx = NewContext();
                     const char* v = VelkCgiGetRequestParam(&ctx, "t", "d");
                     // "%41" comes back decoded as "A", while the table of incoming cookies must
                     // still answer with the default for the same name.
                     printf("%s %s", v, VelkCgiGetInCookies(&ctx, "t", "-"));
                     // Asked again, the stored copy answers (the same text).
                     printf(" %d", strcmp(v, VelkCgiGetRequestParam(&ctx, "t", "d")) == 0);
                     // A null context and a null name both give the default.
                     printf(" %s %s", VelkCgiGetRequestParam(nullptr, "t", "d"),
                            VelkCgiGetRequestParam(&ctx, nullptr, "d"));
                     VelkCgiFree(&ctx);
                     return 0;
                   });
  EXPECT_EQ(r.out, "A - 1 d d");
}

}  // namespace
