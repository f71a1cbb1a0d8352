// The uid and gid of local and domain users.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "identity/domain_ids.h"
#include "identity_fixture.h"
#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

using vt_identity::Record;
using vt_identity::WriteSessions;

// The getters return unsigned ids, so failure is -1 cast to the type, 4294967295. The id system
// calls take that value as "leave unchanged", so it cannot be a user's id.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
const char* kDave = "CORP\\dave";

// The text must lie within a single log line.
bool AnyLogged(const vt::TempRoot& root, const std::string& text) {
  for (const std::string& line : root.Log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string AllLogged(const vt::TempRoot& root) {
  std::string all;
  for (const std::string& line : root.Log()) all += line + "\n";
  return all;
}

class IdsTest : public ::testing::Test {
 protected:
  // Only the user database is common to the tests; each one that needs a session list writes its
  // own.
  void SetUp() override { vt_identity::WriteUsers(root_); }
  vt::TempRoot root_;
};

TEST_F(IdsTest, LocalUserFromTheUserDatabase) {
  // An empty session id is enough here, because a name without a domain is looked up in the user
  // database.
  EXPECT_EQ(1501u, VelkCgiUIDGet("", "velkanna"));
  EXPECT_EQ(100u, VelkCgiGIDGet("", "velkanna"));
}

TEST_F(IdsTest, LocalUserNeverReadsTheSessionList) {
  // A record that names the local user with other ids is not consulted.
  WriteSessions(root_, Record("S1", "velkanna", "2", "\"9999\"", "\"9999\""));
  // The record matches both the session and the name, so 1501 instead of 9999 can only come from
  // the user database.
  EXPECT_EQ(1501u, VelkCgiUIDGet("S1", "velkanna"));
  EXPECT_EQ(100u, VelkCgiGIDGet("S1", "velkanna"));
}

TEST_F(IdsTest, UnknownLocalUser) {
  EXPECT_EQ(kNoUid, VelkCgiUIDGet("S1", "nobody-velk"));
  // The text ends at "[0x" so that the test does not depend on which error code follows.
  EXPECT_TRUE(AnyLogged(root_, "get uid [nobody-velk] failed. [0x")) << AllLogged(root_);
  EXPECT_EQ(kNoGid, VelkCgiGIDGet("S1", "nobody-velk"));
  EXPECT_TRUE(AnyLogged(root_, "get gid [nobody-velk] failed. [0x")) << AllLogged(root_);
}

TEST_F(IdsTest, BadArguments) {
  EXPECT_EQ(kNoUid, VelkCgiUIDGet(nullptr, "velkanna"));
  EXPECT_EQ(kNoGid, VelkCgiGIDGet("S1", nullptr));
  EXPECT_TRUE(AnyLogged(root_, "velkcgi(")) << AllLogged(root_);
  // Clearing the log makes the count below cover just the next three calls, each of which must log
  // exactly one line.
  root_.ClearLog();
  EXPECT_EQ(kNoUid, VelkCgiUIDGet("", kDave));  // a domain user needs the session
  EXPECT_EQ(kNoUid, VelkCgiDomUidGet(nullptr));
  EXPECT_EQ(kNoGid, VelkCgiDomGidGet(""));
  EXPECT_EQ(3u, root_.Log().size()) << AllLogged(root_);
  EXPECT_TRUE(AnyLogged(root_, "velkcgi:")) << AllLogged(root_);
  EXPECT_TRUE(AnyLogged(root_, " bad parameter")) << AllLogged(root_);
}

TEST_F(IdsTest, DomainUserIdsFromTheRecord) {
  // S0 comes first and has no ids, since Record leaves out a field given as an empty string. The
  // reader has to go past it to S1.
  WriteSessions(root_, Record("S0", "velkanna", "1", "", "") +
                           Record("S1", "CORP\\\\dave", "2", "\"1026\"", "\"1027\""));
  EXPECT_EQ(1026u, VelkCgiUIDGet("S1", kDave));
  EXPECT_EQ(1027u, VelkCgiGIDGet("S1", kDave));
  EXPECT_EQ(1026u, VelkCgiDomUidGet("S1"));
  EXPECT_EQ(1027u, VelkCgiDomGidGet("S1"));
  // Successful lookups must leave the log empty.
  EXPECT_TRUE(root_.Log().empty()) << AllLogged(root_);
}

// The session is found by its "id", not by the first line that holds the
// identifier somewhere: an earlier record whose value is the identifier
// (unquoted or quoted) must not hide the domain session.
TEST_F(IdsTest, DomainSessionIsFoundByItsExactId) {
  // Both lines belong to session S0 and have no uid. A search for the bare text S1 would stop at
  // the first, a search for the quoted "S1" at the second, and either would then find no ids.
  const std::string earlier[] = {
      "{ \"host\": \"127.0.0.1\", \"name\": \"velkanna\", \"id\": \"S0\", \"pos\": \"1\", "
      "\"extra\": \"xS1x\" }\n",
      "{ \"host\": \"127.0.0.1\", \"name\": \"velkanna\", \"id\": \"S0\", \"pos\": \"1\", "
      "\"extra\": \"S1\" }\n",
  };
  for (const std::string& first : earlier) {
    // The misleading line is put in front, since behind the real record it would prove nothing.
    WriteSessions(root_, first + Record("S1", "CORP\\\\dave", "2", "\"1026\"", "\"1027\""));
    EXPECT_EQ(1026u, VelkCgiDomUidGet("S1")) << first;
    EXPECT_EQ(1027u, VelkCgiDomGidGet("S1")) << first;
  }
}

TEST_F(IdsTest, UserTypeMustBeDomain) {
  // The name and both ids are good, so the user type "1" alone must cause the refusal.
  WriteSessions(root_, Record("S1", "CORP\\\\dave", "1", "\"1026\"", "\"1027\""));
  EXPECT_EQ(kNoUid, VelkCgiUIDGet("S1", kDave));
  EXPECT_TRUE(AnyLogged(root_, "user type is not domain")) << AllLogged(root_);
  // The session id must stay out of the log, so that reading the log does not reveal a session.
  for (const std::string& line : root_.Log()) EXPECT_EQ(std::string::npos, line.find("S1"));
}

TEST_F(IdsTest, MissingSessionOrIds) {
  // S1 is a domain session without ids, S2 has no "userType" field. They fail at different checks,
  // which the messages below tell apart.
  WriteSessions(root_, Record("S1", "CORP\\\\dave", "2", "", "") +
                           "{ \"id\": \"S2\", \"name\": \"CORP\\\\dave\", \"pos\": \"1\" }\n");
  EXPECT_EQ(kNoUid, VelkCgiDomUidGet("S1"));
  EXPECT_TRUE(AnyLogged(root_, "No uid found!")) << AllLogged(root_);
  EXPECT_EQ(kNoGid, VelkCgiDomGidGet("S1"));
  EXPECT_TRUE(AnyLogged(root_, "No gid found!")) << AllLogged(root_);
  root_.ClearLog();
  EXPECT_EQ(kNoUid, VelkCgiDomUidGet("S2"));  // no user type at all
  EXPECT_TRUE(AnyLogged(root_, "user type is not domain")) << AllLogged(root_);
  root_.ClearLog();
  EXPECT_EQ(kNoUid, VelkCgiDomUidGet("S9"));
  EXPECT_TRUE(AnyLogged(root_, "cannot read the session line")) << AllLogged(root_);
  // The log was cleared before the S9 lookup, so this covers the lines of that lookup alone.
  for (const std::string& line : root_.Log()) EXPECT_EQ(std::string::npos, line.find("S9"));
}

// An empty or non-numeric "uid" must not read as 0 (the superuser).
TEST_F(IdsTest, DomainIdsAreParsedStrictly) {
  struct Row {
    const char* field;  // the JSON value of "uid"
    uid_t expected;
  };
  // The numbers sit at the edges of 32 bits: 4294967294 is the largest id accepted, 4294967295
  // equals the failure value, and 4294967296 would wrap to 0. A leading space or sign is refused
  // although strtoul would take it. The value may be quoted or a bare number.
  const Row rows[] = {
      {"\"1026\"", 1026u},
      {"1026", 1026u},
      {"\"\"", kNoUid},
      {"\"abc\"", kNoUid},
      {"\"12abc\"", kNoUid},
      {"\" 12\"", kNoUid},
      {"\"+12\"", kNoUid},
      {"\"-1\"", kNoUid},
      {"\"4294967295\"", kNoUid},
      {"\"4294967296\"", kNoUid},
      {"\"99999999999999999999\"", kNoUid},
      {"\"0\"", kNoUid},  // not an administrator
      {"null", kNoUid},
      {"\"4294967294\"", 4294967294u},
  };
  for (const Row& r : rows) {
    // The gid stays valid in every row, so the outcome depends on the uid field alone.
    WriteSessions(root_, Record("S1", "CORP\\\\dave", "2", r.field, "\"1027\""));
    EXPECT_EQ(r.expected, VelkCgiUIDGet("S1", kDave)) << "uid " << r.field;
  }
  // Now the uid is good and the gid is 0: each id is checked for itself, and dave is no
  // administrator.
  WriteSessions(root_, Record("S1", "CORP\\\\dave", "2", "\"1026\"", "\"0\""));
  EXPECT_EQ(kNoGid, VelkCgiGIDGet("S1", kDave));
  EXPECT_TRUE(AnyLogged(root_, "gid 0 refused")) << AllLogged(root_);
}

TEST_F(IdsTest, ZeroIsAcceptedForADomainAdministrator) {
  // The fixture puts CORP\root in "administrators"; that membership is what separates this 0 from
  // the refused 0 of dave.
  WriteSessions(root_, Record("S1", "CORP\\\\root", "2", "\"0\"", "\"0\""));
  EXPECT_EQ(0u, VelkCgiUIDGet("S1", "CORP\\root"));
  EXPECT_EQ(0u, VelkCgiGIDGet("S1", "CORP\\root"));
}

TEST_F(IdsTest, TheRecordMustBeTheUsersAndTheSessions) {
  WriteSessions(root_, Record("S1", "CORP\\\\eve", "2", "\"2001\"", "\"2001\""));
  // The session exists and is a domain session, but its name is eve. Without the comparison of
  // names dave would get eve's ids.
  EXPECT_EQ(kNoUid, VelkCgiUIDGet("S1", kDave));  // another user's session
  EXPECT_TRUE(AnyLogged(root_, "belongs to another user")) << AllLogged(root_);
  // The fixture has no eve in its user database, so 2001 shows that a domain user's id is taken
  // from the record.
  EXPECT_EQ(2001u, VelkCgiUIDGet("S1", "CORP\\eve"));

  // The only line that contains "S1" is the record of session "S10".
  WriteSessions(root_, Record("S10", "CORP\\\\dave", "2", "\"2000\"", "\"2000\""));
  // A match on the beginning of the id would return 2000 here.
  EXPECT_EQ(kNoUid, VelkCgiUIDGet("S1", kDave));
  EXPECT_EQ(2000u, VelkCgiUIDGet("S10", kDave));
}

TEST_F(IdsTest, ParseIdTable) {
  struct Row {
    const char* text;
    bool ok;
    unsigned int id;
  };
  // ParseId itself accepts 0; refusing it for users who are no administrators is left to the
  // lookups. Leading zeros are allowed, while a sign, a trailing space or a hexadecimal prefix is
  // not.
  const Row rows[] = {{"0", true, 0},   {"007", true, 7},        {"4294967294", true, 4294967294u},
                      {"", false, 0},   {"1 ", false, 0},        {"0x10", false, 0},
                      {"-0", false, 0}, {"4294967295", false, 0}};
  for (const Row& r : rows) {
    // No row expects 12345, so a success that leaves the id unset is noticed.
    unsigned int id = 12345;
    EXPECT_EQ(r.ok, velk::identity::ParseId(r.text, &id)) << r.text;
    if (r.ok) {
      EXPECT_EQ(r.id, id) << r.text;
    }
  }
}

// The session list is read with effective uid 0 and the caller's effective
// uid comes back afterwards.
TEST_F(IdsTest, EffectiveUidIsRaisedAndRestored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  WriteSessions(root_, Record("S1", "CORP\\\\dave", "2", "\"1026\"", "\"1027\""));
  vt::ChildResult r = vt::RunChild({}, [] {
    // The list has mode 0600 and was written by root, so uid 1501 cannot open it unless the lookup
    // raises the effective uid.
    if (seteuid(1501) != 0) return -1;
    uid_t uid = VelkCgiDomUidGet("S1");
    // A lookup that fails must give the effective uid back too, so geteuid is read after both.
    uid_t missing = VelkCgiDomUidGet("S-none");
    // The failure value prints as 4294967295 with %u.
    printf("%u %u %u", uid, missing, geteuid());
    return 0;
  });
  EXPECT_EQ("1026 4294967295 1501", r.out) << r.LogText();
}

}  // namespace
