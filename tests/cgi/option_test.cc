/*
 * Stores request options in a CgiContext by number and reads them back through VelkCgiGetOption,
 * through VelkCgiCheckOption and straight from the phOption hash. Options are kept as text
 * whatever type the caller passed, so the expected values are strings. Tests that use a context
 * start from a zeroed one, where phOption is null until a first set succeeds, and end with
 * VelkCgiFree. Valid numbers are 0 to 10; 11, -1 as unsigned and null arguments must fail.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

TEST(Option, TextFormsOfTheTable) {
  CgiContext ctx = {};
  struct {
    unsigned index;
    int i;          // used for the signed forms
    unsigned u;     // used for the unsigned forms
    const char* s;  // used for the text forms
    // Both the text to read back and the text VelkCgiCheckOption must accept.
    const char* want;
  } rows[] = {
      {VELKCGI_OPT_REMEMBER, -1, 0, nullptr, "-1"},
      {VELKCGI_OPT_SKIP_CHECK_IP, INT_MIN, 0, nullptr, "-2147483648"},
      {VELKCGI_OPT_VELKTOKEN, 0, 0, "--------", "--------"},
      {VELKCGI_OPT_USER_TYPE, 3, 0, nullptr, "3"},
      {VELKCGI_OPT_UID, 0, 4294967295u, nullptr, "4294967295"},
      {VELKCGI_OPT_GID, 0, 2147483648u, nullptr, "2147483648"},
      {VELKCGI_OPT_WEBAPI, 0, 0, "VELK.API.Info", "VELK.API.Info"},
      {VELKCGI_OPT_APP, 0, 0, "", ""},
      {VELKCGI_OPT_HOST, 0, 0, "::1", "::1"},
      {VELKCGI_OPT_EXTRA, 0, 0, "a b", "a b"},
      {VELKCGI_OPT_DURATION, INT_MAX, 0, nullptr, "2147483647"},
  };
  for (const auto& r : rows) {
    int ok;
    // The row picks the C type of the third argument: text if s is set, unsigned for uid and gid,
    // int otherwise. So 4294967295 must come back in full and not as -1. The empty text of the app
    // row counts as set, since s is not null.
    if (r.s != nullptr)
      ok = VelkCgiSetOption(&ctx, r.index, r.s);
    else if (r.index == VELKCGI_OPT_UID || r.index == VELKCGI_OPT_GID)
      ok = VelkCgiSetOption(&ctx, r.index, r.u);
    else
      ok = VelkCgiSetOption(&ctx, r.index, r.i);
    EXPECT_EQ(ok, 1) << "index " << r.index;
    EXPECT_STREQ(VelkCgiGetOption(&ctx, r.index, "(unset)"), r.want) << "index " << r.index;
    EXPECT_EQ(VelkCgiCheckOption(&ctx, r.index, r.want), 1) << "index " << r.index;
  }
  VelkCgiFree(&ctx);
}

TEST(Option, NamesAreTheHashKeys) {
  CgiContext ctx = {};
  const char* names[] = {"remember", "skipCheckIp", "velktoken", "userType", "uid",     "gid",
                         "webapi",   "app",         "host",      "extra",    "duration"};
  // The values v0 to v10 differ, so a name bound to the wrong index shows as another number.
  for (unsigned i = 0; i < 11; ++i)
    ASSERT_EQ(VelkCgiSetSzOption(&ctx, i, ("v" + std::to_string(i)).c_str()), 1);
  for (unsigned i = 0; i < 11; ++i) {
    const char* v = VLIBCSzHashGetValue(ctx.phOption, names[i]);
    EXPECT_EQ(std::string(v != nullptr ? v : "(none)"), "v" + std::to_string(i)) << names[i];
  }
  VelkCgiFree(&ctx);
}

TEST(Option, IndexElevenAndNullFailAndStoreNothing) {
  CgiContext ctx = {};
  EXPECT_EQ(VelkCgiSetOption(&ctx, 11, 5), 0);
  EXPECT_EQ(VelkCgiSetSzOption(&ctx, 11, "x"), 0);
  EXPECT_EQ(VelkCgiSetSzOption(&ctx, static_cast<unsigned>(-1), "x"), 0);
  // Checked before the later calls: the three sets with a bad index must not even have created the
  // hash.
  EXPECT_EQ(ctx.phOption, nullptr);
  EXPECT_EQ(VelkCgiSetOption(nullptr, 0, 1), 0);
  EXPECT_EQ(VelkCgiSetOption(&ctx, VELKCGI_OPT_HOST, static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(VelkCgiSetSzOption(&ctx, 0, nullptr), 0);
  EXPECT_STREQ(VelkCgiGetOption(&ctx, 11, "d"), "d");
  VelkCgiFree(&ctx);
}

TEST(Option, DefaultsAndCheck) {
  CgiContext ctx = {};
  // EXPECT_EQ on two char pointers compares addresses, so the default must come back as the
  // caller's own pointer, not as a copy.
  const char* def = "default";
  // Before any option was set (no hash at all).
  EXPECT_EQ(VelkCgiGetOption(&ctx, 10, def), def);
  EXPECT_EQ(VelkCgiGetOption(nullptr, 0, def), def);
  EXPECT_EQ(VelkCgiGetOption(&ctx, 0, nullptr), nullptr);
  EXPECT_EQ(VelkCgiCheckOption(&ctx, 10, "0"), 0);
  ASSERT_EQ(VelkCgiSetOption(&ctx, VELKCGI_OPT_APP, "Files"), 1);
  // Set hash, other option unset.
  EXPECT_EQ(VelkCgiGetOption(&ctx, VELKCGI_OPT_HOST, def), def);
  // Unset is not the same as empty: this gives 0, while an option stored as "" matches "".
  EXPECT_EQ(VelkCgiCheckOption(&ctx, VELKCGI_OPT_HOST, ""), 0);
  EXPECT_EQ(VelkCgiCheckOption(&ctx, VELKCGI_OPT_APP, "Files"), 1);
  EXPECT_EQ(VelkCgiCheckOption(&ctx, VELKCGI_OPT_APP, "files"), 0);
  EXPECT_EQ(VelkCgiCheckOption(&ctx, VELKCGI_OPT_APP, "Files "), 0);
  EXPECT_EQ(VelkCgiCheckOption(&ctx, VELKCGI_OPT_APP, nullptr), 0);
  EXPECT_EQ(VelkCgiCheckOption(nullptr, VELKCGI_OPT_APP, "Files"), 0);
  EXPECT_EQ(VelkCgiCheckOption(&ctx, 11, "Files"), 0);
  // Setting again replaces.
  ASSERT_EQ(VelkCgiSetSzOption(&ctx, VELKCGI_OPT_APP, "Other"), 1);
  EXPECT_STREQ(VelkCgiGetOption(&ctx, VELKCGI_OPT_APP, def), "Other");
  VelkCgiFree(&ctx);
}

TEST(Option, LongTextIsCutTo1023) {
  CgiContext ctx = {};
  std::string big(3000, 'q');
  ASSERT_EQ(VelkCgiSetOption(&ctx, VELKCGI_OPT_EXTRA, big.c_str()), 1);
  EXPECT_EQ(std::string(VelkCgiGetOption(&ctx, VELKCGI_OPT_EXTRA, "")), std::string(1023, 'q'));
  // VelkCgiSetSzOption stores the text as it is.
  ASSERT_EQ(VelkCgiSetSzOption(&ctx, VELKCGI_OPT_EXTRA, big.c_str()), 1);
  EXPECT_EQ(std::string(VelkCgiGetOption(&ctx, VELKCGI_OPT_EXTRA, "")), big);
  VelkCgiFree(&ctx);
}

TEST(Option, RecordIndexes) {
  // The position is the option index: 0 gives 6, 1 gives 8, 8 gives 0. No fixed offset links the
  // two, and as 0 is a valid result, failure has to be -1.
  const int want[] = {6, 8, 7, 9, 10, 11, 12, 13, 0, 14, 15};
  for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(VelkCgiOptionToCurIndex(i), want[i]) << "index " << i;
  EXPECT_EQ(VelkCgiOptionToCurIndex(11), -1);
  EXPECT_EQ(VelkCgiOptionToCurIndex(static_cast<unsigned>(-1)), -1);
}

}  // namespace
