// Removal of sessions by rule and by key value, and the cache-clean logouts.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "maint/maint_internal.h"
#include "maint_fixture.h"

namespace {

int KeepAll(json_object*, void*) { return 1; }

// Removes the sessions whose "pos" is the argument.
int RemovePos(json_object* record, void* arg) {
  char pos[16] = "";
  VelkCgiJsonRecordGet(record, 5, pos, sizeof pos);
  return strcmp(pos, static_cast<const char*>(arg)) != 0;
}

bool LogHas(const mt::Store& s, const std::string& text) {
  for (const auto& l : s.root.Log()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class MaintRemove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.ok);
    a1 = mt::Record("alice", "AliceSid1");
    b1 = mt::Record("bob", "BobSid1", {{"pos", "2"}});
    a2 = mt::Record("alice", "AliceSid2", {{"pos", "3"}});
    b2 = mt::Record("bob", "BobSid2");
    s.Lines({a1, b1, a2, b2});
    for (const char* id : {"AliceSid1", "BobSid1", "AliceSid2", "BobSid2"}) s.Touch(id);
  }
  mt::Store s;
  std::string a1, b1, a2, b2;
};

TEST_F(MaintRemove, ByUserNameRemovesEveryOneOfTheUsersSessions) {
  EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, 1, "alice"), 1);
  EXPECT_EQ(s.Content(), b1 + "\n" + b2 + "\n");
  EXPECT_FALSE(s.HasTimeFile("AliceSid1"));
  EXPECT_FALSE(s.HasTimeFile("AliceSid2"));
  EXPECT_TRUE(s.HasTimeFile("BobSid1"));
  struct stat st;
  ASSERT_EQ(stat(s.SessFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MaintRemove, ByKeyMatchesExactly) {
  struct Row {
    unsigned index;
    const char* value;
    std::vector<std::string> left;
  } rows[] = {
      {1, "Alice", {a1, b1, a2, b2}}, {1, "ali", {a1, b1, a2, b2}}, {2, "BobSid", {a1, b1, a2, b2}},
      {2, "BobSid1", {a1, a2, b2}},   {5, "3", {a1, b2}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, row.index, row.value), 1) << row.value;
    std::string expected;
    for (const auto& l : row.left) expected += l + "\n";
    EXPECT_EQ(s.Content(), expected) << "index " << row.index << " value " << row.value;
  }
}

TEST_F(MaintRemove, ByRule) {
  EXPECT_EQ(VelkCgiRemoveSessionByFunc(&s.ctx, RemovePos, const_cast<char*>("2")), 0);
  EXPECT_EQ(s.Content(), a1 + "\n" + a2 + "\n" + b2 + "\n");
  EXPECT_FALSE(s.HasTimeFile("BobSid1"));
}

TEST_F(MaintRemove, RuleThatKeepsEverythingDoesNotRewriteASoundStore) {
  const ino_t inode = s.Inode();
  const std::string before = s.Content();
  EXPECT_EQ(VelkCgiRemoveSessionByFunc(&s.ctx, KeepAll, nullptr), 0);
  EXPECT_EQ(s.Inode(), inode);  // a rewrite renames a new file into place
  EXPECT_EQ(s.Content(), before);
  EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, 1, "nobody"), 1);
  EXPECT_EQ(s.Inode(), inode);
}

// Whatever the rule, a scan drops what is no sound record: garbage, a record
// without access-time file, a line longer than a record may be (as one line,
// not as two), lenient JSON and a second object planted after the first.
// A record too long for the store whose tail, read as a line of its own by
// a 748-byte scan, would be a lenient record of another user.
std::string OverLimitWithPlantedTail() {
  const std::string planted = "{'host':'h','name':'alice','id':'Planted2','pos':'1'}";
  for (size_t pad = 0; pad < 760; ++pad) {
    std::string line =
        mt::Record("mallory", "LongSid2", {{"extra", std::string(pad, 'y') + planted}});
    if (line.find("{'") == 747) return line;
  }
  return "";
}

// Whatever the rule, a scan drops what is no sound record: garbage, a record
// without access-time file, a line longer than a record may be (as one line,
// not as two), lenient JSON, a second object after the first, an identifier
// that is no identifier.
TEST_F(MaintRemove, ScanDropsGarbageAndRecordsWithoutAccessTimeFile) {
  const std::string overLimit = OverLimitWithPlantedTail();
  ASSERT_FALSE(overLimit.empty());
  for (const char* id : {"LongSid2", "Planted2", "Quoted1", "Trail1", "Planted1"}) s.Touch(id);
  const std::string victim = s.root.Path("/usr/velk/etc/private/session/victim");
  vt::WriteFile(victim, "keep", 0600);
  const std::vector<std::string> store = {
      a1,
      "not json at all",
      R"({"host":"h","name":"x","pos":"1"})",
      mt::Record("carol", "NoTimeFile1"),
      overLimit,
      "{'host':'h','name':'trudy','id':'Quoted1','pos':'1'}",
      mt::Record("trudy", "Trail1") + R"( {"name":"alice","id":"Planted1"})",
      b1,
      mt::Record("mallory", "../victim"),
      "",
      b2,
  };
  for (int pass = 0; pass < 2; ++pass) {
    s.Lines(store);
    s.root.ClearLog();
    if (pass == 0) {
      EXPECT_EQ(VelkCgiRemoveSessionByFunc(&s.ctx, KeepAll, nullptr), 0);
    } else {
      EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, 1, "nobody"), 1);
    }
    EXPECT_EQ(s.Content(), a1 + "\n" + b1 + "\n" + b2 + "\n") << "pass " << pass;
    EXPECT_TRUE(LogHas(s, "session time error: " + std::string(s.ctx.szAccessTimeDir)));
    EXPECT_FALSE(LogHas(s, "NoTimeFile1"));  // identifiers are never logged
    EXPECT_EQ(vt::ReadFile(victim), "keep");
  }
}

TEST_F(MaintRemove, Failures) {
  EXPECT_EQ(VelkCgiRemoveSessionByFunc(nullptr, KeepAll, nullptr), -1);
  EXPECT_EQ(VelkCgiRemoveSessionByFunc(&s.ctx, nullptr, nullptr), -1);
  EXPECT_EQ(VelkCgiRemoveSessionByIndex(nullptr, 1, "alice"), 0);
  EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, 16, "alice"), 0);
  EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, 1, nullptr), 0);
  EXPECT_TRUE(LogHas(s, "Bad parameters"));
  EXPECT_EQ(s.Content(), a1 + "\n" + b1 + "\n" + a2 + "\n" + b2 + "\n");
  unlink(s.SessFile().c_str());
  EXPECT_EQ(VelkCgiRemoveSessionByFunc(&s.ctx, KeepAll, nullptr), -1);
  EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, 1, "alice"), 0);
  EXPECT_TRUE(LogHas(s, "open session file["));
  // A rewrite that cannot be put in place (a directory holds the temporary
  // file's name) leaves the store as it was.
  s.Lines({a1, b1});
  s.Touch("AliceSid1");
  vt::MkdirP(s.ctx.szTmpFile);
  EXPECT_EQ(VelkCgiRemoveSessionByIndex(&s.ctx, 1, "alice"), 0);
  EXPECT_TRUE(LogHas(s, "VelkCgiUpdateSessionFile Fail"));
  EXPECT_EQ(s.Content(), a1 + "\n" + b1 + "\n");
}

TEST_F(MaintRemove, CacheCleanLogoutDeletesTheLineHoldingTheText) {
  // The fixed store is the one the context points at.
  ASSERT_EQ(s.SessFile(), s.root.Path("/usr/velk/etc/private/session/current.users"));
  EXPECT_EQ(VelkCgiLDAPCacheCleanLogout("\"BobSid1\""), 0);
  EXPECT_EQ(s.Content(), a1 + "\n" + a2 + "\n" + b2 + "\n");
  EXPECT_TRUE(s.HasTimeFile("BobSid1"));  // left in place
  EXPECT_EQ(VelkCgiDomainCacheCleanLogout("\"AliceSid2\""), 0);
  EXPECT_EQ(s.Content(), a1 + "\n" + b2 + "\n");
  const ino_t inode = s.Inode();
  EXPECT_EQ(VelkCgiDomainCacheCleanLogout("\"NoSuchSid\""), 0);
  EXPECT_EQ(s.Inode(), inode);
  EXPECT_EQ(VelkCgiLDAPCacheCleanLogout(nullptr), -1);
  EXPECT_EQ(VelkCgiLDAPCacheCleanLogout(""), -1);
  EXPECT_EQ(s.Content(), a1 + "\n" + b2 + "\n");
  // Lines are kept whole, however long.
  const std::string tooLong = mt::Record("eve", "EveSid5", {{"extra", std::string(900, 'x')}});
  s.Lines({tooLong, a1, b2});
  EXPECT_EQ(VelkCgiLDAPCacheCleanLogout("\"AliceSid1\""), 0);
  EXPECT_EQ(s.Content(), tooLong + "\n" + b2 + "\n");
  unlink(s.SessFile().c_str());
  EXPECT_EQ(VelkCgiDomainCacheCleanLogout("\"AliceSid1\""), -1);
}

}  // namespace
