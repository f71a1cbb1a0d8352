// Percent-decoding and the request method kind that decides about "+".
#include "decode/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cgi/cgi_internal.h"
#include "cgi_test_util.h"
#include "support/root.h"

namespace {

using cgitest::Visible;

struct MethodRow {
  const char* method;  // nullptr: REQUEST_METHOD unset
  int kind;
};

TEST(RequestMethodKind, ClassifiesEveryMethodWithoutCase) {
  vt::TempRoot root;
  const MethodRow rows[] = {{nullptr, 1}, {"POST", 1}, {"post", 1}, {"PUT", 1},
                            {"", 1},      {"GET", 2},  {"get", 2},  {"gEt", 2},
                            {"HEAD", 3},  {"head", 3}, {"GETX", 1}, {"HEAD ", 1}};
  for (const auto& row : rows) {
    cgitest::Env env;
    if (row.method != nullptr) env.emplace_back("REQUEST_METHOD", row.method);
    auto r = cgitest::Request(env, {}, [] { return velk::decode::RequestMethodKind(); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.ret, row.kind) << "REQUEST_METHOD=" << (row.method ? row.method : "(unset)");
  }
}

struct DecodeRow {
  const char* method;  // nullptr: unset
  const char* input;
  int result;
  // The buffer afterwards: up to the terminator on success; on failure the
  // first strlen(input) bytes, since a failed decoding writes no terminator.
  std::string buffer;
};

TEST(DecodeParam, DecodesInPlaceByTheMethodsRules) {
  vt::TempRoot root;
  const DecodeRow rows[] = {
      {"GET", "a%20b", 0, "a b"},
      {"POST", "a%20b", 0, "a b"},
      {nullptr, "a%20b", 0, "a b"},
      {"POST", "1+2", 0, "1 2"},
      {"PUT", "1+2", 0, "1 2"},
      {nullptr, "1+2", 0, "1 2"},
      {"GET", "1+2", 0, "1+2"},
      {"head", "1+2", 0, "1+2"},
      {"Get", "1+2", 0, "1+2"},
      {"GET", "%41%62", 0, "Ab"},
      {"GET", "%e4%C3x", 0, "\xE4\xC3x"},
      {"GET", "", 0, ""},
      {"GET", "plain", 0, "plain"},
      // Broken escapes: -1 at once, nothing decoded before them.
      {"GET", "%4", -1, "%4"},
      {"GET", "%zz1", -1, "%zz1"},
      {"GET", "%", -1, "%"},
      {"GET", "%4g", -1, "%4g"},
      {"POST", "ab%", -1, "ab%"},
      // Decoded bytes stay at the start, followed by the input from the
      // first unwritten position: consumed input appears again.
      {"GET", "a%20b%zz", -1, "a b0b%zz"},
      {"POST", "x+%41%G1", -1, "x A41%G1"},
  };
  for (const auto& row : rows) {
    cgitest::Env env;
    if (row.method != nullptr) env.emplace_back("REQUEST_METHOD", row.method);
    std::string input = row.input;
    auto r = cgitest::Request(env, {}, [&input] {
      std::string buf = input;
      int rc = VelkCgiDecodeParam(buf.data());
      size_t shown = rc == 0 ? strlen(buf.c_str()) : input.size();
      fwrite(buf.data(), 1, shown, stdout);
      return rc;
    });
    ASSERT_TRUE(r.returned) << row.input;
    EXPECT_EQ(r.ret, row.result) << "input " << row.input;
    EXPECT_EQ(Visible(r.out), Visible(row.buffer))
        << "input " << row.input << " method " << (row.method ? row.method : "(unset)");
  }
}

TEST(DecodeParam, NullFails) { EXPECT_EQ(VelkCgiDecodeParam(nullptr), -1); }

}  // namespace
