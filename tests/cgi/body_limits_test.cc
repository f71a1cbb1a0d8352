// Bounds of a POST parameter body: its size, its number of pairs, the time
// it may take to arrive, and memory that follows what arrived.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgi_test_util.h"
#include "support/memory.h"
#include "support/root.h"

namespace {

using cgitest::Env;

constexpr const char* kLoginConf = "/usr/velk/etc/login.conf";

struct LimitRow {
  const char* what;
  const char* settings;  // login.conf, nullptr: none
  std::string body;
  std::string length;   // CONTENT_LENGTH, "" : the body's length
  const char* referer;  // nullptr: none
  int load;             // VelkCgiLoadCGIParam
  const char* table;    // the parameters afterwards, "(none)" when there are none
  int refused;          // VelkCgiParamBodyRefused
  const char* logged;   // nullptr: nothing logged
};

std::string Pairs(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
  return s;
}

TEST(BodyLimits, SizeAndCountAboveTheLimitsAreRefused) {
  const std::string ten_thousand = Pairs(10000);
  const std::string one_more = Pairs(10001);
  const LimitRow rows[] = {
      {"at the byte limit", "form_body_max_bytes=\"11\"\n", "a=1&b=2&c=3", "", nullptr, 1,
       "a=1\nb=2\nc=3\n", VELKCGI_BODY_OK, nullptr},
      {"one byte above it", "form_body_max_bytes=\"10\"\n", "a=1&b=2&c=3", "", nullptr, 0, "(none)",
       VELKCGI_BODY_TOO_LARGE, "above the limit of 10 bytes"},
      {"above it, with a referrer", "form_body_max_bytes=\"10\"\n", "a=1&b=2&c=3", "",
       "http://nas/form.cgi?r=9", 1, "r=9\n", VELKCGI_BODY_TOO_LARGE,
       "above the limit of 10 bytes"},
      {"announced above the default of 1 MiB", nullptr, "a=1", "1048577", nullptr, 0, "(none)",
       VELKCGI_BODY_TOO_LARGE, "CONTENT_LENGTH 1048577 is above the limit of 1048576 bytes"},
      {"at the pair limit", "form_body_max_params=\"3\"\n", "a=1&b=2&c=3", "", nullptr, 1,
       "a=1\nb=2\nc=3\n", VELKCGI_BODY_OK, nullptr},
      {"one pair above it", "form_body_max_params=\"3\"\n", "a=1&b=2&c=3&d=", "", nullptr, 0,
       "(none)", VELKCGI_BODY_TOO_LARGE, "more than 3 parameters"},
      // Fields without "=" join the next name: they are no pairs of their own.
      {"fields without =", "form_body_max_params=\"2\"\n", "x&y&a=1&b=2&z", "", nullptr, 1,
       "b=2\nx&y&a=1\n", VELKCGI_BODY_OK, nullptr},
      {"above it, with a referrer", "form_body_max_params=\"3\"\n", "a=1&b=2&c=3&d=4", "",
       "http://nas/form.cgi?r=9", 1, "r=9\n", VELKCGI_BODY_TOO_LARGE, "more than 3 parameters"},
      {"10,000 pairs by default", nullptr, ten_thousand, "", nullptr, 1, nullptr, VELKCGI_BODY_OK,
       nullptr},
      {"10,001 pairs by default", nullptr, one_more, "", nullptr, 0, "(none)",
       VELKCGI_BODY_TOO_LARGE, "more than 10000 parameters"},
      {"a broken setting keeps the default", "form_body_max_params=\"-1\"\n", "a=1", "", nullptr, 1,
       "a=1\n", VELKCGI_BODY_OK, nullptr},
  };
  for (const LimitRow& row : rows) {
    vt::TempRoot root;
    if (row.settings != nullptr) root.Write(kLoginConf, row.settings);
    Env env = {
        {"REQUEST_METHOD", "POST"},
        {"CONTENT_LENGTH", row.length.empty() ? std::to_string(row.body.size()) : row.length}};
    if (row.referer != nullptr) env.emplace_back("HTTP_REFERER", row.referer);
    auto r = cgitest::Request(env, {row.body}, [] {
      CgiContext ctx = cgitest::NewContext();
      int load = VelkCgiLoadCGIParam(&ctx);
      size_t n = 0;
      if (ctx.phParam != nullptr) {
        VLIBC_SZLIST* keys = nullptr;
        n = static_cast<size_t>(VLIBCSzHashEnumKey(ctx.phParam, &keys));
        VLIBCSzListFree(keys);
      }
      printf("%d\n%zu\n%s", VelkCgiParamBodyRefused(), n,
             n > 100 ? "" : cgitest::Dump(ctx.phParam).c_str());
      VelkCgiFree(&ctx);
      return load;
    });
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(r.returned) << r.err;
    EXPECT_EQ(r.ret, row.load) << r.LogText();
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out.substr(0, 2), std::to_string(row.refused) + "\n");
    std::string rest = r.out.substr(r.out.find('\n', 2) + 1);
    if (row.table != nullptr) {
      EXPECT_EQ(rest.empty() ? "(none)" : rest, row.table);
    } else {
      EXPECT_EQ(r.out.substr(2, 6), "10000\n");
    }
    if (row.logged != nullptr) {
      EXPECT_TRUE(r.Logged("velkcgi(")) << r.LogText();
      EXPECT_TRUE(r.Logged(row.logged)) << r.LogText();
    } else {
      EXPECT_TRUE(r.log.empty()) << r.LogText();
    }
  }
}

// A client that sends its body one byte a second holds the process only
// until the deadline; the body then counts as one that arrived short.
TEST(BodyLimits, ABodyTrickledInEndsAtTheDeadline) {
  struct Row {
    const char* referer;
    int load;
    const char* table;
  } rows[] = {{nullptr, 0, ""}, {"http://nas/form.cgi?r=9", 1, "r=9\n"}};
  for (const Row& row : rows) {
    vt::TempRoot root;
    root.Write(kLoginConf, "form_body_timeout=\"1\"\n");
    const std::string body = "a=12";  // 4 s at one byte a second
    vt::ChildOptions o;
    o.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
    if (row.referer != nullptr) o.env.emplace_back("HTTP_REFERER", row.referer);
    for (char c : body) o.stdin_pieces.push_back(std::string(1, c));
    o.piece_delay_ms = 1000;
    o.timeout_ms = 3500;  // killed before the whole body could arrive
    auto r = vt::RunChild(o, [] {
      CgiContext ctx = cgitest::NewContext();
      int load = VelkCgiLoadCGIParam(&ctx);
      printf("%d\n%s", VelkCgiParamBodyRefused(), cgitest::Dump(ctx.phParam).c_str());
      VelkCgiFree(&ctx);
      return load;
    });
    SCOPED_TRACE(row.referer != nullptr ? row.referer : "no referrer");
    ASSERT_TRUE(r.returned) << "timed out " << r.timed_out << r.err;
    EXPECT_EQ(r.ret, row.load) << r.LogText();
    EXPECT_EQ(r.out, std::to_string(VELKCGI_BODY_TOO_SLOW) + "\n" + row.table);
    EXPECT_TRUE(r.Logged("Request body refused: ")) << r.LogText();
    EXPECT_TRUE(r.Logged(" of 4 bytes after 1000 ms")) << r.LogText();
  }
}

// The reader's memory follows the bytes that arrived: a 24 MiB body loads
// under an address-space limit of 80 MiB above what the process uses, where
// a buffer of five times the announced length (120 MiB) cannot be had. The
// sanitizers reserve far more address space than any such limit, so the
// case runs in plain builds only.
TEST(BodyLimits, MemoryFollowsTheBodyNotFiveTimesIt) {
  VT_SKIP_UNDER_ADDRESS_SANITIZER();
  vt::TempRoot root;
  root.Write(kLoginConf, "form_body_max_bytes=\"67108864\"\n");
  const std::string body = "a=" + std::string((24 << 20) - 6, 'v') + "&b=2";
  root.Write("/tmp/body", body);
  vt::ChildOptions o;
  o.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
  o.stdin_file = root.Path("/tmp/body");
  auto r = vt::RunChild(o, [] {
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) return 100;
    fclose(statm);
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (80u << 20);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 101;
    CgiContext ctx = cgitest::NewContext();
    int load = VelkCgiLoadCGIParam(&ctx);
    printf("%zu %s", strlen(VelkCgiGetCGIParam(&ctx, "a", "")), VelkCgiGetCGIParam(&ctx, "b", "-"));
    VelkCgiFree(&ctx);
    return load;
  });
  ASSERT_TRUE(r.returned) << "signal " << r.signal << r.err;
  EXPECT_EQ(r.ret, 1) << r.LogText();
  EXPECT_EQ(r.out, std::to_string((24 << 20) - 6) + " 2");
}

}  // namespace
