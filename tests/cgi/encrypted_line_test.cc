// Parameter lines that carry an RSA-encrypted field: the query and the raw
// body line are decrypted; the loader's POST body is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cgi_test_util.h"
#include "support/root.h"

namespace {

using cgitest::Dump;
using cgitest::NewContext;
using cgitest::Request;

// Percent-encodes what base64 may hold besides letters and digits.
std::string PercentEncode(const std::string& s) {
  // "+", "/" and "=" are escaped so that they reach the decoder as data; line breaks are dropped.
  std::string out;
  for (char c : s) {
    if (c == '+')
      out += "%2B";
    else if (c == '/')
      out += "%2F";
    else if (c == '=')
      out += "%3D";
    else if (c != '\n')
      out += c;
  }
  return out;
}

// Gives each test a fresh RSA key pair: the private key goes below the temporary root, where the
// decryption looks for it, and the public key beside it for Field, which plays the browser's part.
class EncryptedLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = root_.Path("/usr/velk/etc/ssl/cgi.key");
    vt::MkdirP(dir);
    ASSERT_EQ(vt::Sh("openssl genrsa -out '" + dir + "/private.key' 1024 2>/dev/null"), 0);
    ASSERT_EQ(vt::Sh("openssl rsa -in '" + dir + "/private.key' -pubout -out '" + root_.dir() +
                     "/pub.pem' 2>/dev/null"),
              0);
  }

  // The field a browser sends for plain: PKCS#1 v1.5, base64, percent-encoded.
  std::string Field(const std::string& plain) {
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 1024-bit key (128 bytes) encrypts at most
    // 117. A longer plain makes the command fail.
    vt::WriteFile(root_.dir() + "/plain", plain);
    std::string cmd = "openssl pkeyutl -encrypt -pubin -inkey '" + root_.dir() +
                      "/pub.pem' -pkeyopt rsa_padding_mode:pkcs1 -in '" + root_.dir() +
                      "/plain' | openssl base64 -A > '" + root_.dir() + "/cipher'";
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that gives a
    // string.
    EXPECT_EQ(vt::Sh(cmd), 0);
    return "__cIpHeRtExT=" + PercentEncode(vt::ReadFile(root_.dir() + "/cipher"));
  }

  vt::TempRoot root_;
};

// Takes over the line and frees it. The result tells an empty line (1) from none (0).
int PrintLine(char* line) {
  if (line == nullptr) return 0;
  fputs(line, stdout);
  free(line);
  return 1;
}

TEST_F(EncryptedLine, QueryAndBodyLinesAreDecrypted) {
  std::string stamp = "__cIpHeRtOkEn=" + std::to_string(time(nullptr));
  std::string line = "a=1&" + Field("x=5&" + stamp) + "&b=2";
  std::string expected = "a=1&x=5&" + stamp + "&b=2";

  auto get = Request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", line}}, {},
                     [] { return PrintLine(VelkCgiGetGETParamLine()); });
  EXPECT_EQ(get.ret, 1);
  EXPECT_EQ(get.out, expected) << get.LogText();

  // The cut at 100 falls inside the ciphertext, which starts at 17 and has at least 172
  // characters, so decryption needs both reads joined.
  auto post = Request({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(line.size())}},
                      {line.substr(0, 100), line.substr(100)},
                      [] { return PrintLine(VelkCgiGetParamLine()); });
  EXPECT_EQ(post.ret, 1);
  EXPECT_EQ(post.out, expected) << post.LogText();
}

// With a POST body the field stays an ordinary parameter under its own name: field is 1 and "x" is
// unknown, while "b" is loaded either way.
TEST_F(EncryptedLine, LoaderDecryptsTheQueryButNotThePostBody) {
  std::string stamp = std::to_string(time(nullptr));
  std::string line = Field("x=5&__cIpHeRtOkEn=" + stamp) + "&b=2";
  auto load = [] {
    CgiContext ctx = NewContext();
    int rc = VelkCgiLoadCGIParam(&ctx);
    printf("x=%s b=%s field=%d", VelkCgiGetCGIParam(&ctx, "x", "-"),
           VelkCgiGetCGIParam(&ctx, "b", "-"),
           VelkCgiGetCGIParam(&ctx, "__cIpHeRtExT", nullptr) != nullptr);
    VelkCgiFree(&ctx);
    return rc;
  };
  auto get = Request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", line}}, {}, load);
  EXPECT_EQ(get.ret, 1);
  EXPECT_EQ(get.out, "x=5 b=2 field=0") << get.LogText();

  auto post = Request({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(line.size())}},
                      {line}, load);
  EXPECT_EQ(post.ret, 1);
  EXPECT_EQ(post.out, "x=- b=2 field=1");
}

TEST_F(EncryptedLine, AStaleTimeStampDropsTheDecryptedPairs) {
  std::string line =
      "a=1&" + Field("x=5&__cIpHeRtOkEn=" + std::to_string(time(nullptr) - 400)) + "&b=2";
  auto get = Request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", line}}, {},
                     [] { return PrintLine(VelkCgiGetGETParamLine()); });
  // The stamp is 400 seconds old. The field is replaced by nothing and its neighbours stay, which
  // leaves two "&" in a row.
  EXPECT_EQ(get.out, "a=1&&b=2");
}

}  // namespace
