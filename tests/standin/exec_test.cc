/*
 * Covers four separate services: starting a program, reading the session timeout, locking the
 * configuration and decoding Base64. Files live under a vt::TempRoot, and lock contenders run
 * through vt::RunChild because the conflict under test is between processes. The timeout and
 * Base64 tests are tables in which a row holds an input and its expected result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "support/child.h"
#include "support/root.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace {

TEST(Exec, RunsWithoutShellAndReportsStatus) {
  vt::TempRoot root;
  std::string out = root.Path("/tmp/out");
  // The argument reaches the program untouched: no shell expands it.
  std::string script = "printf '%s' \"$1\" > '" + out + "'; exit 3";
  // The sh after the script becomes $0 and the next argument $1. The script's exit status, 3, is
  // the return value.
  EXPECT_EQ(VLIBCExec("/bin/sh", "-c", script.c_str(), "sh", "$(id) ; *", nullptr), 3);
  EXPECT_EQ(root.Read("/tmp/out"), "$(id) ; *");
  EXPECT_EQ(VLIBCExec("/bin/true", nullptr), 0);
  EXPECT_LT(VLIBCExec(root.Path("/usr/velk/bin/absent").c_str(), "x", nullptr), 0);
  // Death by a signal gives a negative result, so it cannot be confused with an exit status.
  EXPECT_LT(VLIBCExec("/bin/sh", "-c", "kill -9 $$", nullptr), 0);
}

TEST(VosTimeout, FromSettingWithDefault) {
  // A missing file or key gives 15, while 0 and negative numbers pass through unchanged. Text that
  // is not wholly a number gives -1, even 10x with its leading digits.
  struct {
    const char* conf;  // nullptr: no file
    int minutes;
  } cases[] = {
      {nullptr, 15},
      {"other=1\n", 15},
      {"session_timeout=\"30\"\n", 30},
      {"session_timeout=0\n", 0},
      {"session_timeout=\"-5\"\n", -5},
      {"session_timeout=\"ten\"\n", -1},
      {"session_timeout=\"10x\"\n", -1},
  };
  for (const auto& c : cases) {
    // A root per row keeps a file written for one row from being seen by the next.
    vt::TempRoot root;
    if (c.conf != nullptr) root.Write("/etc/velkinfo.conf", c.conf);
    EXPECT_EQ(VLIBCConfGetVOSTimeout(), c.minutes) << (c.conf ? c.conf : "(no file)");
  }
}

TEST(ConfLock, SharedReadersExclusiveWriterAndTimeout) {
  vt::TempRoot root;
  ASSERT_EQ(VLIBCFileLock(VLIBC_FILE_LOCK_READ, 5), 0);
  // Another reader gets in, a writer does not.
  auto reader = vt::RunChild({}, [] { return VLIBCFileLock(VLIBC_FILE_LOCK_READ, 0); });
  EXPECT_EQ(reader.ret, 0);
  auto writer = vt::RunChild({}, [] { return VLIBCFileLock(VLIBC_FILE_LOCK_WRITE, 0); });
  EXPECT_LT(writer.ret, 0);
  EXPECT_EQ(VLIBCFileUnlock(VLIBC_FILE_UNLOCK), 0);
  // The same request now succeeds, which also shows that the reader child, which never unlocked,
  // left no lock behind.
  writer = vt::RunChild({}, [] { return VLIBCFileLock(VLIBC_FILE_LOCK_WRITE, 1); });
  EXPECT_EQ(writer.ret, 0);
  EXPECT_LT(VLIBCFileLock(0x123, 1), 0);
  struct stat st;
  ASSERT_EQ(stat(root.Path("/etc/velkinfo.conf.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct B64Case {
  const char* in;
  int ok;
  const char* out;
};

TEST(Base64, DecodeTable) {
  // Padding may be absent but not partial: Zg decodes, Zg= does not. CR and LF are skipped, a
  // space is refused. A lone trailing character carries six bits, too few for a byte.
  const B64Case cases[] = {
      {"", 1, ""},
      {"Zg==", 1, "f"},
      {"Zm8=", 1, "fo"},
      {"Zm9v", 1, "foo"},
      {"Zm9vYg==", 1, "foob"},
      {"Zm9vYmE=", 1, "fooba"},
      {"Zm9vYmFy", 1, "foobar"},
      {"Zm9v\r\nYmFy", 1, "foobar"},
      {"Zg", 1, "f"},
      {"+/+/", 1, "\xfb\xff\xbf"},
      {"Zm9v!mFy", 0, nullptr},
      {"Zg==Zg==", 0, nullptr},
      {"Z", 0, nullptr},
      {"Zg=", 0, nullptr},
      {"Zm9vY", 0, nullptr},
      {"Zg===", 0, nullptr},
      {"Zm 9v", 0, nullptr},
      {"Zm9v-_", 0, nullptr},
  };
  for (const auto& c : cases) {
    unsigned char out[64];
    // n goes in as the buffer's capacity and comes back as the decoded length.
    int n = sizeof out;
    int r = VELKEncodingBase64Decode(c.in, static_cast<int>(strlen(c.in)), out, &n);
    EXPECT_EQ(r, c.ok) << "input: " << c.in;
    if (c.ok == 1 && r == 1) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.out)
          << "input: " << c.in;
    }
  }
  // Zm9v decodes to three bytes, and two bytes of room make the call fail rather than cut the
  // output.
  unsigned char small[2];
  int n = sizeof small;
  EXPECT_EQ(VELKEncodingBase64Decode("Zm9v", 4, small, &n), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BUFFER_TOO_SMALL);
}

}  // namespace
