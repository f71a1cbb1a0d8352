#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decrypt/decrypt_internal.h"
#include "decrypt/rsa_fixture.h"
#include "support/child.h"
#include "velkcgi.h"

namespace {

class Splice : public dt::RsaTest {
 protected:
  // The line is edited in place, so it is copied into a writable, terminated buffer of its own. No
  // extra room is needed, because the plain text is shorter than the field it replaces. The
  // returned pointer must be the buffer itself.
  std::string Run(std::string line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    char* r = VelkCgiDetectAndDecryptParamLine(buf.data());
    EXPECT_EQ(r, buf.data());
    return std::string(buf.data());
  }
};

// The rows put the field in the middle, first, last and alone, so the "&" on either side must
// survive just where it was. Percent-encoding leaves no bare "+" in the value, which is why POST
// and GET must agree.
TEST_F(Splice, FreshStampIsSplicedInPlaceOfTheField) {
  std::string stamp = Stamp();
  std::string c = PercentEncode(Encrypt("x=5&" + stamp));
  struct {
    std::string line, want;
  } rows[] = {
      {"a=1&__cIpHeRtExT=" + c + "&b=2", "a=1&x=5&" + stamp + "&b=2"},
      {"__cIpHeRtExT=" + c + "&b=2", "x=5&" + stamp + "&b=2"},
      {"a=1&__cIpHeRtExT=" + c, "a=1&x=5&" + stamp},
      {"__cIpHeRtExT=" + c, "x=5&" + stamp},
  };
  for (const auto& r : rows) {
    setenv("REQUEST_METHOD", "POST", 1);
    EXPECT_EQ(Run(r.line), r.want) << r.line;
    setenv("REQUEST_METHOD", "GET", 1);
    EXPECT_EQ(Run(r.line), r.want) << r.line;
  }
  EXPECT_TRUE(root_.Log().empty());
}

// The stamp may come first in the plain text, and 100 seconds of age is still accepted. The %20
// must come out as written: percent-decoding applies to the cipher, not to the text it yields.
TEST_F(Splice, StampAtStartOfPlainTextCounts) {
  std::string stamp = Stamp(-100);
  std::string c = PercentEncode(Encrypt(stamp + "&pw=s%20ecret"));
  EXPECT_EQ(Run("a=1&__cIpHeRtExT=" + c + "&b=2"), "a=1&" + stamp + "&pw=s%20ecret&b=2");
}

TEST_F(Splice, UnencodedBase64InAQueryDecodesToo) {
  // A query keeps "+" (GET): the raw base64 text works as it stands.
  std::string stamp = Stamp();
  // A 256-byte cipher ends in two "=" characters in base64, so the value has to run to the next
  // "&" or the end of the line and not stop at "=".
  std::string b64 = Encrypt("q=1&" + stamp);
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_EQ(Run("__cIpHeRtExT=" + b64), "q=1&" + stamp);
}

// Both "&" around the removed field stay, which gives "a=1&&b=2". Decryption itself succeeded in
// these rows, so nothing is logged.
TEST_F(Splice, StaleOrMissingStampDropsTheField) {
  struct {
    std::string plain;
  } rows[] = {{"x=5&" + Stamp(-400)},
              {"x=5&" + Stamp(+400)},
              {"x=5"},
              {"x=5&y__cIpHeRtOkEn=" + std::to_string(time(nullptr))},
              {"x=5&__cIpHeRtOkEn="}};
  for (const auto& r : rows) {
    std::string c = PercentEncode(Encrypt(r.plain));
    EXPECT_EQ(Run("a=1&__cIpHeRtExT=" + c + "&b=2"), "a=1&&b=2") << r.plain;
  }
  EXPECT_TRUE(root_.Log().empty());
}

// A client that holds a captured cipher block sends forged variants of it:
// if the request showed whether a variant had a valid padding, it could
// recover the block's plain text one request at a time. A block the command
// rejects and a well-padded block without a fresh stamp end alike: the
// field is dropped, nothing is spliced in; only the log tells them apart.
TEST_F(Splice, RejectedAndStaleBlocksLookTheSame) {
  // Encrypted for another key: the command rejects it.
  vt::Sh("cd '" + root_.Path("/tmp") +
         "' && openssl genrsa -out other.key 2048 2>/dev/null && openssl rsa -in other.key "
         "-pubout -out other.pub 2>/dev/null");
  std::string other = PercentEncode(Encrypt("x=5&" + Stamp(), root_.Path("/tmp/other.pub")));
  // A block of this key whose padding is not that of an encryption (00 01
  // FF .. 00, the one of a signature): what a forger's guess mostly is.
  std::string block = root_.Path("/tmp/block");
  std::string raw("\x00\x01", 2);
  raw += std::string(200, '\xff');
  raw += '\0';
  raw += std::string(256 - raw.size(), 'x');
  vt::WriteFile(block, raw);
  ASSERT_EQ(vt::Sh("openssl pkeyutl -encrypt -pubin -inkey '" + key_dir_ +
                   "/public.key' -pkeyopt rsa_padding_mode:none -in '" + block +
                   "' | base64 -w0 > '" + block + ".b64'"),
            0);
  std::string bad_padding = PercentEncode(vt::ReadFile(block + ".b64"));
  struct {
    const char* what;
    std::string cipher;
    bool logged;
  } rows[] = {
      {"well padded, stale stamp", PercentEncode(Encrypt("x=5&" + Stamp(-400))), false},
      {"well padded, no stamp", PercentEncode(Encrypt("x=5")), false},
      {"bad padding", bad_padding, true},
      {"another key's block", other, true},
      {"not base64", "not*base64!", true},
      {"base64, but no RSA block", "QUJDRA%3D%3D", true},
      {"broken escape", "QUJD%zzRA", true},
  };
  for (const auto& r : rows) {
    root_.ClearLog();
    EXPECT_EQ(Run("a=1&__cIpHeRtExT=" + r.cipher + "&b=2"), "a=1&&b=2") << r.what;
    auto log = root_.Log();
    ASSERT_EQ(log.size(), r.logged ? 1u : 0u) << r.what;
    if (r.logged) {
      EXPECT_EQ(log[0].rfind("decryption:", 0), 0u) << log[0];
      EXPECT_NE(log[0].find(" CGI Decrypt failed."), std::string::npos) << log[0];
    }
    // the bare field: the same result and the same (empty) text
    std::vector<char> text(r.cipher.begin(), r.cipher.end());
    text.push_back('\0');
    if (r.cipher.find('%') == std::string::npos) {
      EXPECT_EQ(VelkCgiDecryptParam(text.data()), 0) << r.what;
      EXPECT_STREQ(text.data(), "") << r.what;
    }
  }
}

TEST_F(Splice, FieldNotAtStartOrAfterAmpersandIsNotRecognised) {
  std::string c = PercentEncode(Encrypt("x=5&" + Stamp()));
  const std::string rows[] = {
      "xyz__cIpHeRtExT=" + c + "&b=2", "a=1&xyz__cIpHeRtExT=" + c,
      "a=1;__cIpHeRtExT=" + c,
      "a=1&__cIpHeRtExT=&b=2",  // empty value
      "a=1&__cIpHeRtExT&b=2",          "",
  };
  for (const auto& line : rows) EXPECT_EQ(Run(line), line) << line;
  // An empty log shows that no decryption was attempted for these lines.
  EXPECT_TRUE(root_.Log().empty());
  EXPECT_EQ(VelkCgiDetectAndDecryptParamLine(nullptr), nullptr);
}

TEST_F(Splice, MissingCommandIsReportedByTheChild) {
  unlink(root_.Path("/usr/velk/bin/openssl").c_str());
  std::string line = "a=1&__cIpHeRtExT=" + PercentEncode(Encrypt("x=5&" + Stamp()));
  EXPECT_EQ(Run(line), "a=1&");
  std::string log;
  for (const auto& l : root_.Log()) log += l + "\n";
  EXPECT_NE(log.find("Failed to execl " + root_.Path("/usr/velk/bin/openssl")), std::string::npos)
      << log;
  EXPECT_NE(log.find("CGI Decrypt failed."), std::string::npos) << log;
}

TEST_F(Splice, CommandThatExitsEarlyDoesNotKillTheRequest) {
  // A command that reads nothing: writing a cipher larger than a pipe holds
  // gets EPIPE; SIGPIPE would end the CGI process.
  std::string cmd = root_.Path("/usr/velk/bin/openssl");
  unlink(cmd.c_str());
  vt::WriteFile(cmd, "#!/bin/sh\nexit 0\n", 0755);
  std::string big(300000, 'A');
  std::string line = "a=1&__cIpHeRtExT=" + big + "&b=2";
  auto r = vt::RunChild({}, [&] {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    VelkCgiDetectAndDecryptParamLine(buf.data());
    return std::string(buf.data()) == "a=1&&b=2" ? 7 : 1;
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.ret, 7);
  EXPECT_TRUE(r.Logged("Faile to write")) << r.LogText();
  EXPECT_TRUE(r.Logged("CGI Decrypt failed.")) << r.LogText();
}

TEST_F(Splice, CommandGetsOnlyItsPipesAndErrorToDevNull) {
  std::string cmd = root_.Path("/usr/velk/bin/openssl");
  unlink(cmd.c_str());
  std::string report = root_.Path("/tmp/report");
  vt::WriteFile(cmd,
                "#!/bin/sh\n"
                "readlink /proc/$$/fd/2 > '" +
                    report +
                    ".err'\n"
                    "ls /proc/$$/fd > '" +
                    report +
                    ".fds'\n"
                    "echo noise >&2\n"
                    "exec openssl \"$@\"\n",
                0755);
  // A descriptor of the request without close-on-exec must not reach it.
  int fd = open(root_.Path("/tmp").c_str(), O_RDONLY | O_DIRECTORY);
  // F_DUPFD gives the lowest free number from 50 up, without close-on-exec, clear of the low
  // numbers that the pipes and the shell use.
  int leaked = fcntl(fd, F_DUPFD, 50);
  close(fd);
  std::string stamp = Stamp();
  EXPECT_EQ(Run("__cIpHeRtExT=" + PercentEncode(Encrypt("x=5&" + stamp))), "x=5&" + stamp);
  close(leaked);
  EXPECT_EQ(vt::ReadFile(report + ".err"), "/dev/null\n");
  // The added newline lets the number be matched as a whole line, so that 50 is not found inside
  // 150.
  std::string fds = "\n" + vt::ReadFile(report + ".fds");
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST_F(Splice, ProcessWithClosedStandardInputStillDecrypts) {
  // A server may start a program for a GET request with standard input
  // closed: a pipe then lands on descriptor 0 and must still reach the
  // command as its input.
  std::string stamp = Stamp();
  // Encrypted before the child starts, so only the decryption runs with standard input closed.
  std::string line = "a=1&__cIpHeRtExT=" + PercentEncode(Encrypt("x=5&" + stamp)) + "&b=2";
  auto r = vt::RunChild({}, [&] {
    // The next descriptor opened now gets number 0. Moving a pipe end onto standard input with
    // dup2 would then do nothing, and a close-on-exec flag on it would remain.
    close(0);
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    VelkCgiDetectAndDecryptParamLine(buf.data());
    fputs(buf.data(), stdout);
    fflush(stdout);
    return 7;
  });
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.ret, 7);
  EXPECT_EQ(r.out, "a=1&x=5&" + stamp + "&b=2") << r.LogText();
}

}  // namespace
