// An RSA key pair made with the openssl command in the test's root, and
// encryption of a parameter line as the web pages do it: RSA PKCS#1 v1.5
// with the public key, base64 (RFC 4648), then percent-encoded like
// encodeURIComponent.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "support/root.h"

namespace dt {

inline constexpr const char* kKeyDir = "/usr/velk/etc/ssl/cgi.key";

class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Mkdir(kKeyDir, 0700);
    key_dir_ = root_.Path(kKeyDir);
    ASSERT_EQ(vt::Sh("cd '" + key_dir_ +
                     "' && openssl genrsa -out private.key 2048 2>/dev/null"
                     " && openssl rsa -in private.key -pubout -out public.key 2>/dev/null"
                     " && openssl rsa -in private.key -noout -modulus 2>/dev/null"
                     " | sed 's/^Modulus=//' > modulus"),
              0);
  }

  // base64 of the PKCS#1 v1.5 encryption of plain with the root's public key
  // (or with the key file given).
  std::string Encrypt(const std::string& plain, const std::string& pub = "") {
    std::string in = root_.Path("/tmp/plain"), out = root_.Path("/tmp/cipher.b64");
    vt::WriteFile(in, plain);
    std::string key = pub.empty() ? key_dir_ + "/public.key" : pub;
    EXPECT_EQ(
        vt::Sh("openssl pkeyutl -encrypt -pubin -inkey '" + key +
               "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + in + "' | base64 -w0 > '" + out + "'"),
        0);
    return vt::ReadFile(out);
  }

  static std::string PercentEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
          c == '\'' || c == '(' || c == ')') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  static std::string Stamp(long long offset = 0) {
    return "__cIpHeRtOkEn=" + std::to_string(static_cast<long long>(time(nullptr)) + offset);
  }

  vt::TempRoot root_;
  std::string key_dir_;
};

}  // namespace dt
