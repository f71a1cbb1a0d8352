// The openssl child of a decryption runs as root: a library named in the
// request's environment must never be loaded into it. With the warm server
// a FastCGI client chooses that environment.
#include <gtest/gtest.h>

#include <string>

#include "decrypt/decrypt_internal.h"
#include "decrypt/rsa_fixture.h"
#include "support/child.h"
#include "velkcgi.h"

namespace {

class DecryptChild : public dt::RsaTest {};

TEST_F(DecryptChild, RequestPreloadNeverReachesTheCommand) {
  std::string cipher = Encrypt("x=5");
  vt::ChildOptions o;
  o.env = {{"LD_PRELOAD", VELKTEST_CHILD_MARKER_LIBRARY},
           {"LD_LIBRARY_PATH", "/tmp/attacker-libs"},
           {"VELKTEST_CHILD_MARKER", root_.Path("/tmp/marker")}};
  vt::ChildResult r = vt::RunChild(o, [&] {
    char out[512];
    int n = 0;
    if (velk::decrypt::RsaDecrypt(cipher.c_str(), static_cast<int>(cipher.size()), out, &n) != 1)
      return 1;
    return std::string(out, static_cast<size_t>(n)) == "x=5" ? 0 : 2;
  });
  EXPECT_TRUE(r.returned) << r.LogText();
  EXPECT_EQ(r.ret, 0) << r.LogText();
  EXPECT_FALSE(root_.Exists("/tmp/marker")) << root_.Read("/tmp/marker");
}

}  // namespace
