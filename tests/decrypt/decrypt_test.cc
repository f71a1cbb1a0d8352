/*
 * Checks the decryption layer from the bottom up: the raw RSA call, the in-place parameter call
 * built for C strings, the time check on the stamp, the field search, and the reading of the key
 * files. The tests that decrypt get a fresh key pair and encrypt their own input, so no ciphertext
 * is stored here. Log entries are part of the contract: a stale stamp leaves the log empty, while
 * a failed decryption or key read adds one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "decrypt/decrypt_internal.h"
#include "decrypt/rsa_fixture.h"
#include "velkcgi.h"

namespace {

using Decrypt = dt::RsaTest;

TEST_F(Decrypt, RsaDecryptGivesUnterminatedPlainAndLength) {
  std::string b64 = Encrypt("hello=world");
  // The filler makes a stray terminator visible: with 11 bytes of plain text, out[11] must still
  // be '#'.
  std::vector<char> out(b64.size(), '#');
  int len = -1;
  ASSERT_EQ(velk::decrypt::RsaDecrypt(b64.c_str(), static_cast<int>(b64.size()), out.data(), &len),
            1);
  ASSERT_EQ(len, 11);
  EXPECT_EQ(std::string(out.data(), 11), "hello=world");
  EXPECT_EQ(out[11], '#');  // not terminated
  EXPECT_EQ(velk::decrypt::RsaDecrypt(nullptr, 4, out.data(), &len), 0);
  EXPECT_EQ(velk::decrypt::RsaDecrypt(b64.c_str(), 4, nullptr, &len), 0);
  EXPECT_EQ(velk::decrypt::RsaDecrypt("!!!!", 4, out.data(), &len), 0);
}

TEST_F(Decrypt, DecryptParamInPlace) {
  std::string stamp = Stamp(-30);
  std::string text = Encrypt("a=1&" + stamp);
  // The plain text overwrites the base64 text. It fits, since a 2048-bit block is 256 bytes, or
  // 344 base64 characters, and holds at most 245 bytes of plain text. The string's size() stays
  // that of the cipher, so the result is compared through c_str().
  EXPECT_EQ(VelkCgiDecryptParam(text.data()), 1);
  EXPECT_STREQ(text.c_str(), ("a=1&" + stamp).c_str());

  std::string stale = "a=1&" + Stamp(-400);
  text = Encrypt(stale);
  EXPECT_EQ(VelkCgiDecryptParam(text.data()), 0);
  EXPECT_STREQ(text.c_str(), "");  // as after a failure: nothing to tell them apart
  EXPECT_TRUE(root_.Log().empty());

  // Valid base64, but it decodes to the four bytes "ABCD", far short of a 256-byte RSA block.
  std::string bad = "QUJDRA==";
  EXPECT_EQ(VelkCgiDecryptParam(bad.data()), 0);
  EXPECT_STREQ(bad.c_str(), "");
  auto log = root_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("decryption:", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(" Param Decrypt failed."), std::string::npos) << log[0];
  EXPECT_EQ(VelkCgiDecryptParam(nullptr), 0);
}

TEST(TokenTime, Table) {
  // Read once for all rows, while the check reads the clock later. The offsets 355 and 366 stay
  // some seconds off the limit between them, so a slow run does not flip a row.
  long long now = static_cast<long long>(time(nullptr));
  auto t = [](long long v) { return std::to_string(v); };
  struct {
    std::string text;
    int valid;
  } rows[] = {
      {"__cIpHeRtOkEn=" + t(now), 1},
      {"a=1&__cIpHeRtOkEn=" + t(now) + "&b=2", 1},
      {"__cIpHeRtOkEn=" + t(now - 355), 1},
      {"__cIpHeRtOkEn=" + t(now + 355), 1},
      {"__cIpHeRtOkEn=" + t(now - 366), 0},
      {"__cIpHeRtOkEn=" + t(now + 366), 0},
      {"x__cIpHeRtOkEn=" + t(now), 0},
      {"a=1;__cIpHeRtOkEn=" + t(now), 0},
      {"__cIpHeRtOkEn=", 0},
      {"__cIpHeRtOkEn=&a=1", 0},
      {"__cIpHeRtOkEn=abc", 0},
      {"__cIpHeRtOkEn=-99999999999999999999999", 0},
      {"__cIpHeRtOkEn=99999999999999999999999", 0},
      {"__cIpHeRtOkEn=" + std::to_string(LLONG_MIN), 0},
      {"", 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(velk::decrypt::TokenTimeValid(r.text.c_str()), r.valid) << r.text;
  EXPECT_EQ(velk::decrypt::TokenTimeValid(nullptr), 0);
}

TEST(FindField, StartOrAfterAmpersandOnly) {
  using velk::decrypt::FindField;
  const char* line = "xa=1&a=2";
  // Offset 1 also holds "a=", but follows 'x'; offset 5 follows '&' and is the match.
  EXPECT_EQ(FindField(line, "a"), line + 5);
  EXPECT_EQ(FindField("a=1", "a"), std::string("a=1"));
  EXPECT_EQ(FindField("ab=1", "a"), nullptr);
  EXPECT_EQ(FindField(static_cast<const char*>(nullptr), "a"), nullptr);
  EXPECT_TRUE(velk::decrypt::HasEncryptedField("q=1&__cIpHeRtExT=abc"));
  EXPECT_FALSE(velk::decrypt::HasEncryptedField("q=1&__cIpHeRtExT=&r=2"));
  EXPECT_FALSE(velk::decrypt::HasEncryptedField("q__cIpHeRtExT=abc"));
}

// Needs no key pair, so it skips the RSA fixture; each test starts with a new root without key
// files.
class KeyFiles : public ::testing::Test {
 protected:
  vt::TempRoot root_;
};

TEST_F(KeyFiles, ReadWithOneFinalNewlineRemoved) {
  struct {
    const char* content;
    const char* want;
  } rows[] = {
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"C0FFEE", "C0FFEE"},
      {"C0FFEE\n\n", "C0FFEE\n"},
      {"\n", ""},
  };
  // A file holding only a newline gives an empty string, not null; null is for a file of zero
  // bytes.
  for (const auto& r : rows) {
    root_.Write(std::string(dt::kKeyDir) + "/public.key", r.content);
    root_.Write(std::string(dt::kKeyDir) + "/modulus", r.content);
    char* pub = VelkCgiGetRSAPublicKey();
    char* mod = VelkCgiGetRSAModulus();
    ASSERT_NE(pub, nullptr) << r.content;
    ASSERT_NE(mod, nullptr) << r.content;
    EXPECT_STREQ(pub, r.want);
    EXPECT_STREQ(mod, r.want);
    // The caller owns both buffers and releases them with free().
    free(pub);
    free(mod);
  }
  EXPECT_TRUE(root_.Log().empty());
}

TEST_F(KeyFiles, EmptyOrMissingGivesNullAndLogs) {
  EXPECT_EQ(VelkCgiGetRSAPublicKey(), nullptr);  // missing
  root_.Write(std::string(dt::kKeyDir) + "/modulus", "");
  EXPECT_EQ(VelkCgiGetRSAModulus(), nullptr);  // empty
  // Taken before the directory case, so the two entries belong to the missing and the empty file.
  auto log = root_.Log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& l : log) {
    EXPECT_EQ(l.rfind("decryption(", 0), 0u) << l;
    EXPECT_NE(l.find("): Faile to open or fstat, "), std::string::npos) << l;
  }
  // A directory in place of the file cannot be read.
  root_.Mkdir(std::string(dt::kKeyDir) + "/public.key");
  EXPECT_EQ(VelkCgiGetRSAPublicKey(), nullptr);
}

}  // namespace
