// The session record functions over json-c: parsing (strict), reading and
// setting keys, and the record key table.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "common/files.h"
#include "session/session_internal.h"
#include "support/root.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Feeds hand-written JSON to the record calls and checks return values, caller buffers and the
// log. Tests that read the log make a temporary root first, because the log they search belongs to
// it. Record drops the test's reference to a json-c object at scope end; json_object_put accepts
// null, so a failed parse needs no special care. Keys are passed by number, and KeyTable pins the
// number of each name.
struct Record {
  json_object* obj = nullptr;
  ~Record() { json_object_put(obj); }
};

// Earlier lines stay in the log, so callers clear it just before the calls they judge. Both texts
// must stand in one line.
bool LoggedBadParameter(const vt::TempRoot& root) {
  for (const std::string& l : root.Log())
    if (l.find("velkjson:") == 0 && l.find("Bad parameter.") != std::string::npos) return true;
  return false;
}

TEST(SessionRecord, InitParsesStrictJsonOnly) {
  vt::TempRoot root;
  struct Row {
    const char* text;
    bool parses;
  } rows[] = {
      {"{\"id\":\"abc\"}", true},
      {"{\"id\":\"abc\"}\n", true},
      {"[1,2]", true},
      {"not json", false},
      {"", false},
      {"{'id':'abc'}", false},                     // single quotes
      {"{\"id\":\"abc\"} {\"id\":\"x\"}", false},  // trailing record
      {"{\"id\":\"abc\"}garbage", false},          // trailing text
      {"{\"id\":\"abc\",}", false},                // trailing comma
      {"{\"id\":\"abc\" /* c */}", false},         // comment
  };
  for (const Row& r : rows) {
    Record rec;
    // The call returns 1 even for text that does not parse; only the pointer tells the two apart.
    // An array counts as parsed here, while ParseRecordStrict refuses one.
    EXPECT_EQ(VelkCgiJsonRecordInit(&rec.obj, r.text), 1) << r.text;
    EXPECT_EQ(rec.obj != nullptr, r.parses) << "'" << r.text << "'";
  }
}

TEST(SessionRecord, InitReleasesTheOldRecordAndChecksArguments) {
  vt::TempRoot root;
  Record rec;
  ASSERT_EQ(VelkCgiJsonRecordInit(&rec.obj, "{\"a\":\"1\"}"), 1);
  ASSERT_NE(rec.obj, nullptr);
  ASSERT_EQ(VelkCgiJsonRecordInit(&rec.obj, "{\"b\":\"2\"}"), 1);  // ASan: no leak of the first
  char buf[8] = "keep";
  // Bad JSON still replaces the held record, with null, and returns 1. A null argument, further
  // down, is a caller's error and returns 0.
  EXPECT_EQ(VelkCgiJsonRecordInit(&rec.obj, "nonsense"), 1);
  EXPECT_EQ(rec.obj, nullptr);
  root.ClearLog();
  EXPECT_EQ(VelkCgiJsonRecordGet(rec.obj, 0, buf, sizeof buf), 0);
  EXPECT_TRUE(LoggedBadParameter(root));
  EXPECT_STREQ(buf, "keep");
  root.ClearLog();
  EXPECT_EQ(VelkCgiJsonRecordInit(nullptr, "{}"), 0);
  EXPECT_EQ(VelkCgiJsonRecordInit(&rec.obj, nullptr), 0);
  EXPECT_TRUE(LoggedBadParameter(root));
}

TEST(SessionRecord, ParseNeedsHostNameIdPos) {
  vt::TempRoot root;
  Record full, noRemember, noPos;
  VelkCgiJsonRecordInit(&full.obj,
                        "{\"host\":\"10.0.0.2\",\"name\":\"alice\",\"id\":\"S1\",\"pos\":\"1\","
                        "\"remember\":\"1\"}");
  VelkCgiJsonRecordInit(&noRemember.obj,
                        "{\"host\":\"10.0.0.2\",\"name\":\"alice\",\"id\":\"S1\",\"pos\":\"3\"}");
  VelkCgiJsonRecordInit(&noPos.obj, "{\"host\":\"10.0.0.2\",\"name\":\"alice\",\"id\":\"S1\"}");
  const char *host = nullptr, *name = nullptr, *id = nullptr, *pos = nullptr, *rem = nullptr;
  ASSERT_EQ(VelkCgiJsonRecordParse(full.obj, &host, &name, &id, &pos, &rem), 1);
  EXPECT_STREQ(host, "10.0.0.2");
  EXPECT_STREQ(name, "alice");
  EXPECT_STREQ(id, "S1");
  EXPECT_STREQ(pos, "1");
  EXPECT_STREQ(rem, "1");
  // Null may be passed for a value that is not wanted. rem still points at "1" from the call
  // before, so the null found below shows that an absent key clears the caller's pointer.
  ASSERT_EQ(VelkCgiJsonRecordParse(noRemember.obj, nullptr, nullptr, nullptr, &pos, &rem), 1);
  EXPECT_STREQ(pos, "3");
  EXPECT_EQ(rem, nullptr);
  root.ClearLog();
  EXPECT_EQ(VelkCgiJsonRecordParse(noPos.obj, &host, &name, &id, &pos, &rem), 0);
  bool logged = false;
  for (const std::string& l : root.Log())
    logged |= l.find("VelkCgiJsonRecordParse (") != std::string::npos &&
              l.find("json_object_object_get_ex failed.") != std::string::npos;
  EXPECT_TRUE(logged) << testing::PrintToString(root.Log());
  EXPECT_EQ(VelkCgiJsonRecordParse(nullptr, &host, &name, &id, &pos, &rem), 0);
}

TEST(SessionRecord, GetRendersEveryType) {
  vt::TempRoot root;
  Record rec;
  ASSERT_EQ(VelkCgiJsonRecordInit(&rec.obj,
                                  "{\"host\":null,\"name\":true,\"id\":1.5,\"pos\":7,"
                                  "\"remember\":{\"a\":1},\"velktoken\":[1,2],"
                                  "\"skipCheckIp\":\"text\",\"userType\":false}"),
            1);
  ASSERT_NE(rec.obj, nullptr);
  // Index 0 holds a JSON null: the call succeeds but leaves the buffer alone, while the absent
  // keys 3 and 15 return 0. Booleans come out as 1 or 0, 1.5 with six decimals, and nested values
  // as json-c's spaced text.
  struct Row {
    unsigned index;
    int ret;
    const char* text;
  } rows[] = {
      {0, 1, "untouched"},  {1, 1, "1"},    {2, 1, "1.500000"},
      {3, 0, "untouched"},  {5, 1, "7"},    {6, 1, "{ \"a\": 1 }"},
      {7, 1, "[ 1, 2 ]"},   {8, 1, "text"}, {9, 1, "0"},
      {15, 0, "untouched"},
  };
  for (const Row& r : rows) {
    char buf[64] = "untouched";
    EXPECT_EQ(VelkCgiJsonRecordGet(rec.obj, r.index, buf, sizeof buf), r.ret) << r.index;
    EXPECT_STREQ(buf, r.text) << r.index;
  }
  // Three bytes hold two characters and the terminator, so "text" is cut to "te" and the call
  // still returns 1.
  char small[3];
  EXPECT_EQ(VelkCgiJsonRecordGet(rec.obj, 8, small, sizeof small), 1);
  EXPECT_STREQ(small, "te");
  root.ClearLog();
  char buf[8];
  EXPECT_EQ(VelkCgiJsonRecordGet(rec.obj, 16, buf, sizeof buf), 0);
  EXPECT_TRUE(LoggedBadParameter(root));
}

TEST(SessionRecord, AddUpdateAndOptions) {
  vt::TempRoot root;
  Record rec;
  rec.obj = json_object_new_object();
  ASSERT_EQ(VelkCgiJsonRecordAdd(rec.obj, "10.0.0.2", "alice", "S1", "1", nullptr, "--------"), 1);
  EXPECT_EQ(VelkCgiJsonRecordAdd(nullptr, "h", nullptr, nullptr, nullptr, nullptr, nullptr), 0);

  CgiContext ctx{};
  ctx.phOption = VLIBCSzHashAlloc(16);
  ASSERT_NE(ctx.phOption, nullptr);
  VLIBCSzHashSetValue(&ctx.phOption, "host", "192.168.7.7");
  VLIBCSzHashSetValue(&ctx.phOption, "duration", "43200");
  VLIBCSzHashSetValue(&ctx.phOption, "uid", "4294967295");
  ASSERT_EQ(VelkCgiJsonRecordAddOptions(rec.obj, &ctx), 1);
  EXPECT_EQ(VelkCgiJsonRecordAddOptions(nullptr, &ctx), 0);
  EXPECT_EQ(VelkCgiJsonRecordAddOptions(rec.obj, nullptr), 0);
  // The options are freed before the record is printed and read, so the record must hold its own
  // copies of their values.
  VLIBCSzHashFree(ctx.phOption);

  ASSERT_EQ(VelkCgiJsonRecordUpdate(rec.obj, 5, "3"), 1);
  root.ClearLog();
  EXPECT_EQ(VelkCgiJsonRecordUpdate(rec.obj, 16, "3"), 0);
  EXPECT_EQ(VelkCgiJsonRecordUpdate(rec.obj, 5, nullptr), 0);
  EXPECT_TRUE(LoggedBadParameter(root));

  // Every value is a string, and the line parses back strictly.
  std::string text = json_object_to_json_string(rec.obj);
  Record back;
  back.obj = velk::ParseRecordStrict(text);
  ASSERT_NE(back.obj, nullptr) << text;
  struct Want {
    unsigned index;
    const char* text;
  } wants[] = {{0, "192.168.7.7"}, {1, "alice"},       {2, "S1"},    {5, "3"},
               {7, "--------"},    {10, "4294967295"}, {15, "43200"}};
  for (const Want& w : wants) {
    char buf[64] = "";
    EXPECT_EQ(VelkCgiJsonRecordGet(back.obj, w.index, buf, sizeof buf), 1) << w.index;
    EXPECT_STREQ(buf, w.text) << w.index;
    // Get also renders numbers and booleans as text, so a matching buffer alone would not show
    // that a string was stored.
    EXPECT_NE(velk::RecordString(back.obj, velk::RecordKeyName(w.index)), nullptr);
  }
}

// Callers pass bare numbers, such as 5 for pos, so a name inserted in the middle would change the
// meaning of the indexes after it. Null at 16 marks the end.
TEST(SessionRecord, KeyTable) {
  const char* names[] = {"host",     "name",      "id",          "connTime", "lastUpdate", "pos",
                         "remember", "velktoken", "skipCheckIp", "userType", "uid",        "gid",
                         "webapi",   "app",       "extra",       "duration"};
  for (unsigned i = 0; i < 16; ++i) EXPECT_STREQ(velk::RecordKeyName(i), names[i]) << i;
  EXPECT_EQ(velk::RecordKeyName(16), nullptr);
}

TEST(SessionRecord, StrictLineParseAndLimit) {
  std::string base = "{\"id\":\"S1\",\"extra\":\"";
  std::string tail = "\"}";
  // base has 20 characters and tail 2, so 724 fillers reach the limit of 746 exactly; the 725 used
  // below make 747, one too many.
  std::string at = base + std::string(velk::kMaxRecordLen - base.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at.size(), 746u);
  json_object* ok = velk::ParseRecordStrict(at);
  EXPECT_NE(ok, nullptr);
  json_object_put(ok);
  std::string over = base + std::string(747 - base.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(velk::ParseRecordStrict(over), nullptr);
  EXPECT_EQ(velk::ParseRecordStrict("[\"id\"]"), nullptr);  // not an object
  // The length is explicit because a string built from the bare literal would stop at the zero
  // byte, after 8 characters, and be refused merely as cut short.
  EXPECT_EQ(velk::ParseRecordStrict(std::string("{\"id\":\"a\0b\"}", 12)), nullptr);
}

TEST(SessionRecord, IdentifierAlphabet) {
  // A dot may stand inside an identifier, but "." and ".." alone are refused: the identifier
  // becomes a file name, and those two name directories.
  struct Row {
    const char* sid;
    bool valid;
  } rows[] = {{"abcDEF012.xyz", true}, {"a", true},       {"", false},        {".", false},
              {"..", false},           {"../etc", false}, {"a/b", false},     {"a:b", false},
              {"a b", false},          {"a\"b", false},   {"\xc3\xa9", false}};
  for (const Row& r : rows) EXPECT_EQ(velk::IsValidSid(r.sid), r.valid) << "'" << r.sid << "'";
  EXPECT_TRUE(velk::IsValidSid(std::string(99, 'a').c_str()));
  EXPECT_FALSE(velk::IsValidSid(std::string(100, 'a').c_str()));
  EXPECT_FALSE(velk::IsValidSid(nullptr));
  // A refused identifier yields an empty path, so callers must test for empty before using the
  // result.
  EXPECT_EQ(velk::AccessTimePath("/d", "../../etc/passwd"), "");
  EXPECT_EQ(velk::AccessTimePath("/d", "S1"), "/d/S1");
}

// Checks the results, not the timing. A prefix is unequal in either argument order, and a null
// second argument is simply unequal.
TEST(SessionRecord, ConstantTimeEqual) {
  EXPECT_TRUE(velk::ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(velk::ConstantTimeEqual("", ""));
  EXPECT_FALSE(velk::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(velk::ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(velk::ConstantTimeEqual("ab", "abc"));
  EXPECT_FALSE(velk::ConstantTimeEqual("abc", nullptr));
}

}  // namespace
