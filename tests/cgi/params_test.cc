// Request parameters: the query and POST body, pair parsing, the referrer
// fallback, lazy loading and the raw parameter lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_test_util.h"
#include "support/root.h"

namespace {

using cgitest::Dump;
using cgitest::Env;
using cgitest::NewContext;
using cgitest::Request;

// Loads the request's parameters and prints the table; returns the load's result.
int LoadAndDump() {
  CgiContext ctx = NewContext();
  int rc = VelkCgiLoadCGIParam(&ctx);
  // Printed before VelkCgiFree and also after a failed load, so rows that expect 0 can still check
  // that the table is empty. Inside Request the text comes back as out and rc as ret.
  fputs(Dump(ctx.phParam).c_str(), stdout);
  VelkCgiFree(&ctx);
  return rc;
}

TEST(LoadCGIParam, PlusIsABlankInPostBodiesOnly) {
  vt::TempRoot root;
  // One line for three methods: %41 becomes A in each, while the + turns into a blank for POST and
  // PUT and stays for GET.
  const std::string line = "a=1+2&b=%41";
  auto post = Request({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(line.size())}},
                      {line}, LoadAndDump);
  EXPECT_EQ(post.ret, 1) << post.LogText();
  EXPECT_EQ(post.out, "a=1 2\nb=A\n");

  auto get = Request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", line}}, {}, LoadAndDump);
  EXPECT_EQ(get.ret, 1) << get.LogText();
  EXPECT_EQ(get.out, "a=1+2\nb=A\n");

  // Any method but POST reads the query; "+" then follows the method kind.
  auto put = Request({{"REQUEST_METHOD", "PUT"}, {"QUERY_STRING", line}}, {}, LoadAndDump);
  EXPECT_EQ(put.ret, 1);
  EXPECT_EQ(put.out, "a=1 2\nb=A\n");
}

struct PairRow {
  const char* line;
  const char* table;  // Dump of phParam
};

TEST(ParseCGIParam, SplitsPairsAsTheLineGives) {
  vt::TempRoot root;
  // A name runs up to the next "=" and takes any "&" on the way with it; a value runs up to the
  // next "&". So a=1&&b=2 gives the second name "&b", which Dump prints first although it was set
  // second. A broken escape shows that decoding works in place: x%20y%zz is rewritten from the
  // front as "x y", and the old characters from the fourth on remain, which gives "x y0y%zz".
  const PairRow rows[] = {
      {"a=1&b", "a=1\n"},    // a trailing field without "=" is dropped
      {"x&a=1", "x&a=1\n"},  // ... and one in front becomes part of the next name
      {"a=1&b&c=3", "a=1\nb&c=3\n"},
      {"=5", "=5\n"},      // the empty name
      {"a=%4", "a=%4\n"},  // broken escapes are stored as the decoding left them
      {"a=%zz1", "a=%zz1\n"},
      {"a=x%20y%zz&b=2", "a=x y0y%zz\nb=2\n"},
      {"a=1&a=2", "a=2\n"},  // a later pair replaces an earlier one
      {"a=&b=2", "a=\nb=2\n"},
      {"a=b=c", "a=b=c\n"},
      {"a=1&&b=2", "&b=2\na=1\n"},
      {"a=1&", "a=1\n"},
      {"%41=%41", "%41=A\n"},  // names are not decoded
      {"", ""},
      {"&", ""},
      {"noequals", ""},
  };
  for (const auto& row : rows) {
    std::string line = row.line;
    auto r = Request({{"REQUEST_METHOD", "GET"}}, {}, [&line] {
      CgiContext ctx = NewContext();
      std::string buf = line;
      int rc = VelkCgiParseCGIParam(&ctx, buf.data());
      fputs(Dump(ctx.phParam).c_str(), stdout);
      VelkCgiFree(&ctx);
      return rc;
    });
    // Lines without one complete pair, such as "&" or "noequals", succeed too and leave the table
    // empty.
    EXPECT_EQ(r.ret, 1) << "line " << row.line;
    EXPECT_EQ(r.out, row.table) << "line " << row.line;
  }
  CgiContext ctx = NewContext();
  char line[] = "a=1";
  EXPECT_EQ(VelkCgiParseCGIParam(nullptr, line), 0);
  EXPECT_EQ(VelkCgiParseCGIParam(&ctx, nullptr), 0);
}

TEST(LoadCGIParam, ReadsABodyThatArrivesInSeveralReads) {
  vt::TempRoot root;
  std::string big(100000, 'v');
  std::string body = "a=1&b=" + big + "&c=3";
  // The body has 100010 bytes and the pieces have 5, 40000, 30000 and 30005. The first cut falls
  // between the name b and its "=", the others inside the long value.
  std::vector<std::string> pieces = {body.substr(0, 5), body.substr(5, 40000),
                                     body.substr(40005, 30000), body.substr(70005)};
  auto r = Request({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}},
                   pieces, LoadAndDump);
  EXPECT_EQ(r.ret, 1) << r.LogText();
  EXPECT_EQ(r.out, "a=1\nb=" + big + "\nc=3\n");
}

// Every pair in the order the table keeps (a key where it was first set),
// with its value.
std::string InOrder(const VLIBC_SZHASH* hash) {
  VLIBC_SZLIST* names = nullptr;
  if (hash == nullptr || VLIBCSzHashEnumKey(hash, &names) < 0) return "(none)";
  std::string out;
  for (int i = 0; names != nullptr && i < names->nItem; ++i) {
    const char* v = VLIBCSzHashGetValue(hash, names->pszItem[i]);
    out +=
        cgitest::Visible(names->pszItem[i]) + "=" + cgitest::Visible(v != nullptr ? v : "?") + "\n";
  }
  VLIBCSzListFree(names);
  return out;
}

// A body is split as it arrives, never held whole: whatever falls on the
// edge of what was read (an "=", an "&", half an escape, a field without
// "=" that joins the next name, a NUL that ends the line, a value longer
// than all read so far), the table is the one the whole line gives.
TEST(LoadCGIParam, ABodySplitAsItArrivesGivesTheTableOfTheWholeLine) {
  vt::TempRoot root;
  // A generated body stays below 150000 bytes and a pair takes at least two, so none can hold the
  // 1000000 parameters set here.
  root.Write("/usr/velk/etc/login.conf", "form_body_max_params=\"1000000\"\n");
  // Joined at random, the fragments make new cases: "%4" followed by "a" is the escape %4a, and
  // "x&" followed by "k=" at the start of a pair is the name "x&k".
  const char* const tokens[] = {"a",  "b",   "=",  "&",   "&&",
                                "%4", "%41", "%2", "%zz", "+",
                                "k=", "x&",  "==", "%",   "abcdefghijklmnop"};
  unsigned seed = 7;
  // A linear congruential generator: the unsigned arithmetic wraps, and bits 16 to 30 are
  // returned, so 0 to 32767. The fixed start seed builds the same bodies in every run, so a
  // failure can be repeated.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  std::vector<std::string> bodies;
  for (int b = 0; b < 3; ++b) {
    std::string body;
    while (body.size() < 100000) {
      body += tokens[next() % (sizeof tokens / sizeof *tokens)];
      // Values of 40000 to 40006 bytes are longer than the largest piece of 9000, so such a value
      // spans several pieces.
      if (next() % 5000 == 0) body += "&long=" + std::string(40000 + next() % 7, 'L');
    }
    bodies.push_back(body);
  }
  // CONTENT_LENGTH still covers all 50000 bytes, while the parser that is given the whole line
  // sees a C string ending at byte 20000.
  std::string with_nul = bodies[0].substr(0, 50000);
  with_nul[20000] = '\0';  // the line ends there; the rest is read and dropped
  bodies.push_back(with_nul);
  for (size_t b = 0; b < bodies.size(); ++b) {
    const std::string& body = bodies[b];
    // Written in pieces of odd sizes, each arriving on its own.
    std::vector<std::string> pieces;
    for (size_t at = 0; at < body.size();) {
      size_t n = std::min(body.size() - at, static_cast<size_t>(1 + next() % 9000));
      pieces.push_back(body.substr(at, n));
      at += n;
    }
    const Env env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
    auto loaded = Request(env, pieces, [] {
      CgiContext ctx = NewContext();
      // The lookup triggers the load. Its result is not used: the callback returns a fixed 1, and
      // the load is judged by the log and the table.
      VelkCgiGetCGIParam(&ctx, "a", nullptr);
      fputs(InOrder(ctx.phParam).c_str(), stdout);
      VelkCgiFree(&ctx);
      return 1;
    });
    // The reference table comes from one parser call on the same bytes. Both runs get the same
    // environment, so "+" is read by the same rule; no body is sent, as the line is passed as an
    // argument.
    auto whole = Request(env, {}, [&body] {
      CgiContext ctx = NewContext();
      std::string line = body;
      int rc = VelkCgiParseCGIParam(&ctx, line.data());
      fputs(InOrder(ctx.phParam).c_str(), stdout);
      VelkCgiFree(&ctx);
      return rc;
    });
    ASSERT_TRUE(loaded.returned && whole.returned) << "body " << b;
    EXPECT_EQ(whole.ret, 1);
    EXPECT_TRUE(loaded.log.empty()) << "body " << b << ": " << loaded.LogText();
    // Two empty tables would be equal too, so a minimum size shows that pairs were really stored.
    EXPECT_GT(whole.out.size(), 1000u) << "body " << b;
    EXPECT_TRUE(loaded.out == whole.out) << "body " << b << " gives another table";
  }
}

TEST(LoadCGIParam, ReadsNoMoreThanAnnounced) {
  vt::TempRoot root;
  auto r = Request({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}, {"a=1&b=2"}, [] {
    int rc = LoadAndDump();
    char rest[16] = {0};
    // Reading descriptor 0 directly shows what the load left behind. A load that read ahead into a
    // buffer would have taken "&b=2" with it.
    ssize_t n = read(0, rest, sizeof rest - 1);
    printf("rest=%s", n > 0 ? rest : "");
    return rc;
  });
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(r.out, "a=1\nrest=&b=2");
}

struct BodyRow {
  const char* content_length;  // nullptr: unset
  std::vector<std::string> body;
  const char* referer;  // nullptr: unset
  int result;
  std::string table;
  const char* logged;  // a message that must be logged, or nullptr
};

TEST(LoadCGIParam, PostBodyAndReferrerFallback) {
  vt::TempRoot root;
  const std::string long_value(300, 'r');
  const BodyRow rows[] = {
      {nullptr, {"a=1"}, nullptr, 0, "", nullptr},
      {"", {"a=1"}, nullptr, 1, "", nullptr},
      {"0", {"a=1"}, nullptr, 1, "", nullptr},
      {"-5", {"a=1"}, nullptr, 1, "", nullptr},
      {"abc", {"a=1"}, nullptr, 1, "", nullptr},
      {"3abc", {"a=1"}, nullptr, 1, "a=1\n", nullptr},
      {"429496730", {"a=1"}, nullptr, 0, "", "Failed to malloc, reason="},
      {"99999999999999999999", {"a=1"}, nullptr, 0, "", "Failed to malloc, reason="},
      {"-99999999999999999999", {"a=1"}, nullptr, 1, "", nullptr},
      // Shorter than announced: without a referrer the load fails ...
      {"10", {"a=1"}, nullptr, 0, "", nullptr},
      {"10", {}, nullptr, 0, "", nullptr},
      // ... with one, its query (after the first "?") is the line, by POST rules.
      {"10", {"a=1"}, "http://nas/x.cgi?p=7&q=a+b?c", 1, "p=7\nq=a b?c\n", nullptr},
      {"10", {"a=1"}, "k=v", 1, "k=v\n", nullptr},
      {"10", {"a=1"}, "http://nas/p=1", 1, "http://nas/p=1\n", nullptr},
      {"10", {"a=1"}, "http://nas/x.cgi?", 1, "", nullptr},
  };
  for (const auto& row : rows) {
    Env env = {{"REQUEST_METHOD", "POST"}};
    // A null field leaves the variable out, which is not the same as empty: without CONTENT_LENGTH
    // the load fails, with an empty one it succeeds.
    if (row.content_length != nullptr) env.emplace_back("CONTENT_LENGTH", row.content_length);
    if (row.referer != nullptr) env.emplace_back("HTTP_REFERER", row.referer);
    auto r = Request(env, row.body, LoadAndDump);
    std::string id = std::string("CONTENT_LENGTH=") +
                     (row.content_length ? row.content_length : "(unset)") +
                     " referer=" + (row.referer ? row.referer : "(unset)");
    ASSERT_TRUE(r.returned) << id;
    EXPECT_EQ(r.ret, row.result) << id << "\n" << r.LogText();
    EXPECT_EQ(r.out, row.table) << id;
    if (row.logged != nullptr) {
      EXPECT_TRUE(r.Logged(row.logged)) << id << "\n" << r.LogText();
    }
  }

  // A referrer longer than the body's buffer (5 x 2 bytes) grows it.
  auto grown = Request({{"REQUEST_METHOD", "POST"},
                        {"CONTENT_LENGTH", "2"},
                        {"HTTP_REFERER", "http://nas/x.cgi?long=" + long_value}},
                       {"a"}, LoadAndDump);
  // The line taken from the referrer, "long=" and 300 letters, has 305 characters and must come
  // through whole although the buffer began with 10 bytes.
  EXPECT_EQ(grown.ret, 1) << grown.LogText();
  EXPECT_EQ(grown.out, "long=" + long_value + "\n");
}

TEST(LoadCGIParam, FailsWithoutMethodOrQueryAndKeepsTheTable) {
  vt::TempRoot root;
  for (const Env& env : {Env{{"QUERY_STRING", "a=1"}}, Env{{"REQUEST_METHOD", "GET"}}}) {
    auto r = Request(env, {}, [] {
      CgiContext ctx = NewContext();
      int rc = VelkCgiLoadCGIParam(&ctx);
      int exists = ctx.phParam != nullptr;
      // A failed load is not repeated: lookups give their default.
      const char* v = VelkCgiGetCGIParam(&ctx, "a", "dflt");
      printf("%d %s", exists, v);
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "1 dflt");
  }
  EXPECT_EQ(VelkCgiLoadCGIParam(nullptr), 0);
}

TEST(GetCGIParam, LoadsOnFirstLookupOnly) {
  vt::TempRoot root;
  auto r = Request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1&b=2"}}, {}, [] {
    CgiContext ctx = NewContext();
    // This lookup has a printf of its own so that the load is done before setenv changes the
    // query. The compiler may evaluate the lookups of the next call in any order, which no longer
    // matters once the table is filled.
    printf("%s,", VelkCgiGetCGIParam(&ctx, "a", "-"));
    setenv("QUERY_STRING", "a=changed", 1);  // not read again
    printf("%s,%s,%s", VelkCgiGetCGIParam(&ctx, "a", "-"), VelkCgiGetCGIParam(&ctx, "b", "-"),
           VelkCgiGetCGIParam(&ctx, "zz", "-"));
    const char* null_name = VelkCgiGetCGIParam(&ctx, nullptr, "d");
    const char* null_ctx = VelkCgiGetCGIParam(nullptr, "a", "d");
    printf(",%s,%s", null_name, null_ctx);
    VelkCgiFree(&ctx);
    return 0;
  });
  EXPECT_EQ(r.out, "1,1,2,-,d,d");
}

TEST(SetCGIParam, BeforeTheFirstLookupTheRequestIsNeverRead) {
  vt::TempRoot root;
  auto r = Request({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "7"}}, {"a=1&b=2"}, [] {
    CgiContext ctx = NewContext();
    // Setting a parameter creates the table, and a table that exists is not loaded, so a and b
    // give the default although the body holds them.
    int rc = VelkCgiSetCGIParam(&ctx, "x", "y");
    printf("%s,%s,%s,", VelkCgiGetCGIParam(&ctx, "a", "-"), VelkCgiGetCGIParam(&ctx, "x", "-"),
           VelkCgiGetCGIParam(&ctx, "b", "-"));
    char rest[16] = {0};
    ssize_t n = read(0, rest, sizeof rest - 1);  // the body is still there
    printf("%s", n > 0 ? rest : "");
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(r.out, "-,y,-,a=1&b=2");

  auto bad = Request({}, {}, [] {
    CgiContext ctx = NewContext();
    // The weights 1, 2, 4 and 8 make the sum name the calls that wrongly gave 1: a result of 4
    // would mean that the empty name was taken.
    int rc = VelkCgiSetCGIParam(nullptr, "a", "1") * 1 +
             VelkCgiSetCGIParam(&ctx, nullptr, "1") * 2 + VelkCgiSetCGIParam(&ctx, "", "1") * 4 +
             VelkCgiSetCGIParam(&ctx, "a", nullptr) * 8;
    printf("%d", VelkCgiSetCGIParam(&ctx, "a", "1") + VelkCgiSetCGIParam(&ctx, "a", "2"));
    printf(" %s", VelkCgiGetCGIParam(&ctx, "a", "-"));
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(bad.ret, 0);
  EXPECT_EQ(bad.out, "2 2");
}

TEST(GetGETParamLine, CutsTheQueryAt65534Characters) {
  vt::TempRoot root;
  struct Row {
    size_t length;
    size_t kept;
  } rows[] = {{0, 0}, {10, 10}, {65533, 65533}, {65534, 65534}, {65535, 65534}, {200000, 65534}};
  for (const auto& row : rows) {
    // Length 0 needs its own case, since length - 2 is unsigned and would wrap to a huge count.
    std::string query = row.length >= 2 ? "a=" + std::string(row.length - 2, 'q') : "";
    auto r = Request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, {}, [] {
      char* line = VelkCgiGetGETParamLine();
      // An empty query still gives a line, which the caller has to free. NULL is the answer to an
      // unset QUERY_STRING, as the last request checks.
      if (line == nullptr) return -1;
      fputs(line, stdout);
      free(line);
      return 0;
    });
    EXPECT_EQ(r.ret, 0) << "length " << row.length;
    EXPECT_EQ(r.out, query.substr(0, row.kept)) << "length " << row.length;
  }
  auto unset = Request({{"REQUEST_METHOD", "GET"}}, {}, [] {
    char* line = VelkCgiGetGETParamLine();
    return line == nullptr ? 1 : (free(line), 0);
  });
  EXPECT_EQ(unset.ret, 1);
}

struct LineRow {
  Env env;
  std::vector<std::string> body;
  const char* line;  // nullptr: NULL expected
  const char* logged;
};

TEST(GetParamLine, GivesTheRawLineOfEveryMethod) {
  vt::TempRoot root;
  // PUT goes to the body here, whereas VelkCgiLoadCGIParam reads the query for it. POST without
  // CONTENT_LENGTH gives NULL, even with a query present. A length whose fivefold size passes the
  // int range gives an empty line and a log entry, as 500000000 does with 2500000000; 99999999999
  // is first limited to 2147483647, the number the log shows.
  const LineRow rows[] = {
      {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1+2"}}, {"b=2"}, "a=1+2", nullptr},
      {{{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "h=1"}}, {}, "h=1", nullptr},
      {{{"REQUEST_METHOD", "GET"}}, {}, nullptr, nullptr},
      {{{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "q=1"}}, {"b=2"}, nullptr, nullptr},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}}, {"b=", "2+3"}, "b=2+3", nullptr},
      {{{"CONTENT_LENGTH", "3"}}, {"b=2"}, "b=2", nullptr},  // no method: the body
      {{{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", "0"}}, {"b=2"}, "", nullptr},
      // A short body without a referrer is returned as it arrived.
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "50"}}, {"b=2"}, "b=2", nullptr},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "50"}, {"HTTP_REFERER", "/x?r=1"}},
       {"b=2"},
       "r=1",
       nullptr},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "500000000"}},
       {"b=2"},
       "",
       "Failed to malloc, reason=CONTENT_LENGTH too large:500000000"},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "99999999999"}},
       {"b=2"},
       "",
       "Failed to malloc, reason=CONTENT_LENGTH too large:2147483647"},
  };
  for (const auto& row : rows) {
    std::string id;
    for (const auto& [k, v] : row.env) id += k + "=" + v + " ";
    auto r = Request(row.env, row.body, [] {
      char* line = VelkCgiGetParamLine();
      // NULL and an empty line both print nothing, so the return value has to tell them apart.
      if (line == nullptr) return 0;
      fputs(line, stdout);
      free(line);
      return 1;
    });
    ASSERT_TRUE(r.returned) << id;
    EXPECT_EQ(r.ret, row.line != nullptr ? 1 : 0) << id;
    if (row.line != nullptr) {
      EXPECT_EQ(r.out, row.line) << id;
    }
    if (row.logged != nullptr) {
      EXPECT_TRUE(r.Logged(row.logged)) << id << "\n" << r.LogText();
    }
  }
}

}  // namespace
