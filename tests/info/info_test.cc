// System settings, factory defaults and the firmware version text.
#include <gtest/gtest.h>

#include <string>

#include "support/root.h"
#include "velkcgi.h"

namespace {

// Runs settings lookups against files written into a temporary root and checks which file each
// answer comes from. VelkCgiGetInfo answers from the live settings plus the derived keys "ver" and
// "firmware_date", while VelkCgiGetDef answers from the two default files. The two share a context
// that the first lookup fills and that VelkCgiLoadInfo fills anew, so files have to be written
// before the lookup or load meant to see them.
class InfoTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, and for a test that never loaded ctx_, so VelkCgiFree has to
  // accept a zeroed context.
  ~InfoTest() override { VelkCgiFree(&ctx_); }
  vt::TempRoot root_;
  // Zeroed so that the hash handles start out null, which the lazy loading test checks.
  CgiContext ctx_{};
};

// Keeps an absent key, "(null)", apart from a key with an empty value, and avoids building a
// std::string from null.
std::string Str(const char* s) { return s != nullptr ? s : "(null)"; }

TEST_F(InfoTest, VersionTextFromTheVersionFile) {
  struct Row {
    const char* version;  // content of /etc.defaults/VERSION
    const char* ver;      // expected "ver"
  };
  // The suffix depends on smallfixnumber reading as a nonzero number: "02" counts and is printed
  // unchanged, while "0", "x" and a missing key add nothing. Other missing parts stay empty but
  // keep their separators, hence "VOS 6.-".
  const Row rows[] = {
      {"majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"500\"\nsmallfixnumber=\"2\"\n",
       "VOS 6.1-500 Update 2"},
      {"majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"500\"\nsmallfixnumber=\"0\"\n",
       "VOS 6.1-500"},
      {"majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"500\"\n", "VOS 6.1-500"},
      // the number as stored, not as read
      {"majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"500\"\nsmallfixnumber=\"02\"\n",
       "VOS 6.1-500 Update 02"},
      {"majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"500\"\nsmallfixnumber=\"x\"\n",
       "VOS 6.1-500"},
      {"majorversion=\"6\"\n", "VOS 6.-"},
      {"", "VOS .-"},
  };
  for (const Row& r : rows) {
    root_.Write("/etc.defaults/VERSION", r.version);
    CgiContext ctx{};
    ASSERT_EQ(1, VelkCgiLoadInfo(&ctx)) << r.version;
    EXPECT_EQ(r.ver, Str(VelkCgiGetInfo(&ctx, "ver", nullptr))) << r.version;
    VelkCgiFree(&ctx);
  }
}

TEST_F(InfoTest, LiveSettingsOverrideDerivedKeys) {
  root_.Write(
      "/etc.defaults/VERSION",
      "majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"500\"\nbuilddate=\"2026/01/02\"\n");
  // Sets "ver" but not "firmware_date", so only the first hides its derived value, here "VOS
  // 6.1-500".
  root_.Write("/etc/velkinfo.conf", "ver=\"custom\"\nhostname=\"nas1\"\n");
  EXPECT_EQ("custom", Str(VelkCgiGetInfo(&ctx_, "ver", nullptr)));
  EXPECT_EQ("2026/01/02", Str(VelkCgiGetInfo(&ctx_, "firmware_date", nullptr)));
  EXPECT_EQ("nas1", Str(VelkCgiGetInfo(&ctx_, "hostname", nullptr)));
}

TEST_F(InfoTest, MissingBuildDateGivesAnEmptyFirmwareDate) {
  root_.Write("/etc.defaults/VERSION", "majorversion=\"6\"\n");
  // The key exists with an empty value; an absent one would show as "(null)".
  EXPECT_EQ("", Str(VelkCgiGetInfo(&ctx_, "firmware_date", nullptr)));
}

TEST_F(InfoTest, DefaultsAreApartFromLiveSettings) {
  root_.Write("/etc.defaults/VERSION", "buildnumber=\"500\"\nshared=\"from-version\"\n");
  root_.Write("/etc.defaults/velkinfo.conf", "onlydef=\"d\"\nshared=\"from-defaults\"\n");
  root_.Write("/etc/velkinfo.conf", "onlylive=\"l\"\n");
  EXPECT_EQ("d", Str(VelkCgiGetDef(&ctx_, "onlydef", nullptr)));
  EXPECT_EQ("(null)", Str(VelkCgiGetInfo(&ctx_, "onlydef", nullptr)));
  EXPECT_EQ("l", Str(VelkCgiGetInfo(&ctx_, "onlylive", nullptr)));
  EXPECT_EQ("(null)", Str(VelkCgiGetDef(&ctx_, "onlylive", nullptr)));
  // a key in both default files takes the value of the second
  EXPECT_EQ("from-defaults", Str(VelkCgiGetDef(&ctx_, "shared", nullptr)));
  EXPECT_EQ("500", Str(VelkCgiGetDef(&ctx_, "buildnumber", nullptr)));
}

TEST_F(InfoTest, FirstLookupLoadsBothAndLaterOnesReadNoFile) {
  root_.Write("/etc.defaults/velkinfo.conf", "a=\"1\"\n");
  root_.Write("/etc/velkinfo.conf", "b=\"2\"\n");
  EXPECT_EQ(nullptr, ctx_.phInfo);
  EXPECT_EQ("1", Str(VelkCgiGetDef(&ctx_, "a", nullptr)));
  // Asking for a default has loaded the live settings as well.
  EXPECT_NE(nullptr, ctx_.phInfo);
  EXPECT_NE(nullptr, ctx_.phDef);
  root_.Write("/etc.defaults/velkinfo.conf", "a=\"changed\"\n");
  root_.Write("/etc/velkinfo.conf", "b=\"changed\"\n");
  EXPECT_EQ("1", Str(VelkCgiGetDef(&ctx_, "a", nullptr)));
  // This is the first lookup of "b", so the old value shows that the earlier call for "a" had
  // already read the live file.
  EXPECT_EQ("2", Str(VelkCgiGetInfo(&ctx_, "b", nullptr)));
  // loading again reads the files afresh
  EXPECT_EQ(1, VelkCgiLoadInfo(&ctx_));
  EXPECT_EQ("changed", Str(VelkCgiGetDef(&ctx_, "a", nullptr)));
  EXPECT_EQ("changed", Str(VelkCgiGetInfo(&ctx_, "b", nullptr)));
}

TEST_F(InfoTest, ReloadRebuildsTheVersion) {
  root_.Write("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"1\"\n");
  ASSERT_EQ(1, VelkCgiLoadInfo(&ctx_));
  EXPECT_EQ("VOS 6.1-1", Str(VelkCgiGetInfo(&ctx_, "ver", nullptr)));
  root_.Write("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"7\"\nsmallfixnumber=\"3\"\n");
  ASSERT_EQ(1, VelkCgiLoadInfo(&ctx_));
  EXPECT_EQ("VOS 6.2-7 Update 3", Str(VelkCgiGetInfo(&ctx_, "ver", nullptr)));
}

TEST_F(InfoTest, DefaultsWhenNothingCanBeAnswered) {
  const char* dflt = "dflt";
  // Both sides are const char*, so EXPECT_EQ compares addresses: the caller's own default pointer
  // must come back, not a copy.
  EXPECT_EQ(dflt, VelkCgiGetInfo(nullptr, "ver", dflt));
  EXPECT_EQ(dflt, VelkCgiGetDef(nullptr, "ver", dflt));
  EXPECT_EQ(0, VelkCgiLoadInfo(nullptr));
  EXPECT_EQ(dflt, VelkCgiGetInfo(&ctx_, nullptr, dflt));
  EXPECT_EQ(dflt, VelkCgiGetDef(&ctx_, nullptr, dflt));
  // no configuration files at all: loading still succeeds
  EXPECT_EQ(dflt, VelkCgiGetInfo(&ctx_, "absent", dflt));
  EXPECT_EQ(dflt, VelkCgiGetDef(&ctx_, "absent", dflt));
  // "ver" is built even without a VERSION file, so the lookup finds a value where "absent" did
  // not.
  EXPECT_EQ("VOS .-", Str(VelkCgiGetInfo(&ctx_, "ver", nullptr)));
}

}  // namespace
