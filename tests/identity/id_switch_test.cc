// Switching the process to a user: run as root in forked children, checked
// by the real, effective and saved ids and the supplementary groups.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "identity_fixture.h"
#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

using vt_identity::Record;
using vt_identity::WriteSessions;

// "rc uid:r,e,s gid:r,e,s groups:g,g" of the process after fn.
std::string IdsAfter(const std::function<int()>& fn) {
  // A process that gives up uid 0 for good cannot take it back, so each switch runs in a child of
  // its own and the test process stays root for the next one.
  vt::ChildResult r = vt::RunChild({}, [fn] {
    // Give the superuser supplementary groups of its own first.
    gid_t root_groups[] = {0, 4, 27};
    // The list 0,4,27 makes a kept list tell apart from a replaced one. A child that stops here
    // prints no ids, so the comparison with the expected text fails.
    if (setgroups(3, root_groups) != 0) return 99;
    // The result of fn is printed rather than returned, so one string comparison covers the return
    // code and the ids together.
    int rc = fn();
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    gid_t groups[64];
    int n = getgroups(64, groups);
    printf("%d uid:%u,%u,%u gid:%u,%u,%u groups:", rc, ru, eu, su, rg, eg, sg);
    // The comma goes before every group but the first: {0, 4, 27} prints as "0,4,27".
    for (int i = 0; i < n; ++i) printf(i ? ",%u" : "%u", groups[i]);
    return 0;
  });
  return r.returned ? r.out : "(child failed) " + r.LogText();
}

class IdSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "the switches need root";
    vt_identity::WriteUsers(root_);
    // Four sessions of one user that differ only in their ids: SD is good, SE empty, SX no number,
    // SZ zero. The four backslashes in the source become two in the file, which JSON reads as one.
    WriteSessions(root_, Record("SD", "CORP\\\\dave", "2", "\"1026\"", "\"1027\"") +
                             Record("SE", "CORP\\\\dave", "2", "\"\"", "\"\"") +
                             Record("SX", "CORP\\\\dave", "2", "\"x\"", "\"x\"") +
                             Record("SZ", "CORP\\\\dave", "2", "\"0\"", "\"0\""));
  }
  vt::TempRoot root_;
};

const char* kUnchanged = "-1 uid:0,0,0 gid:0,0,0 groups:0,4,27";

TEST_F(IdSwitchTest, UserForGood) {
  // The group must change first, since a process that has become 1501 may no longer set its
  // groups. The saved uid is 1501 too, which closes the way back to 0.
  EXPECT_EQ("0 uid:1501,1501,1501 gid:100,100,100 groups:100", IdsAfter([] {
              int g = VelkCgiGidSet("", "velkanna");
              return g != 0 ? g : VelkCgiUidSet("", "velkanna");
            }));
}

TEST_F(IdSwitchTest, DomainUserForGood) {
  EXPECT_EQ("0 uid:1026,1026,1026 gid:1027,1027,1027 groups:1027", IdsAfter([] {
              int g = VelkCgiGidSet("SD", "CORP\\dave");
              return g != 0 ? g : VelkCgiUidSet("SD", "CORP\\dave");
            }));
}

TEST_F(IdSwitchTest, GidSetDropsTheSuperusersGroups) {
  // The fixture also lists velkanna in "staff" (200), yet only the primary group 100 is expected:
  // the list is replaced, not filled from the group database.
  EXPECT_EQ("0 uid:0,0,0 gid:100,100,100 groups:100",
            IdsAfter([] { return VelkCgiGidSet("", "velkanna"); }));
}

TEST_F(IdSwitchTest, EffectiveSwitchesChangeOnlyTheEffectiveIds) {
  // Real and saved ids stay 0, so the caller can switch back later. The supplementary list is kept
  // here, unlike after VelkCgiGidSet.
  EXPECT_EQ("0 uid:0,1501,0 gid:0,100,0 groups:0,4,27", IdsAfter([] {
              int g = VelkCgiEGidSet("", "velkanna");
              return g != 0 ? g : VelkCgiEUidSet("", "velkanna");
            }));
}

TEST_F(IdSwitchTest, AdministratorBecomesTheSuperuser) {
  // Starting from another effective uid: the effective-only switch still
  // leaves real, effective and saved uid 0.
  EXPECT_EQ("0 uid:0,0,0 gid:0,0,0 groups:0,4,27", IdsAfter([] {
              // seteuid leaves the saved uid at 0, which is what permits raising the effective uid
              // again. A 98 would show up as the first number of the string.
              if (seteuid(1501) != 0) return 98;
              return VelkCgiEUidSet("", "velkben");
            }));
  EXPECT_EQ("0 uid:0,0,0 gid:0,0,0 groups:0,4,27",
            IdsAfter([] { return VelkCgiUidSet("", "velkben"); }));
  // no administrator rule for groups
  EXPECT_EQ("0 uid:0,0,0 gid:100,100,100 groups:100",
            IdsAfter([] { return VelkCgiGidSet("", "velkben"); }));
}

// A domain record whose ids are empty, no number or 0 must not make the
// process the superuser, nor change any id.
TEST_F(IdSwitchTest, BrokenDomainIdsChangeNothing) {
  // "S-none" has no record at all and must end like the three broken ones.
  for (const char* sid : {"SE", "SX", "SZ", "S-none"}) {
    std::string s(sid);
    EXPECT_EQ(kUnchanged, IdsAfter([s] { return VelkCgiUidSet(s.c_str(), "CORP\\dave"); })) << sid;
    EXPECT_EQ(kUnchanged, IdsAfter([s] { return VelkCgiEUidSet(s.c_str(), "CORP\\dave"); })) << sid;
    EXPECT_EQ(kUnchanged, IdsAfter([s] { return VelkCgiGidSet(s.c_str(), "CORP\\dave"); })) << sid;
    EXPECT_EQ(kUnchanged, IdsAfter([s] { return VelkCgiEGidSet(s.c_str(), "CORP\\dave"); })) << sid;
  }
}

TEST_F(IdSwitchTest, FailuresChangeNothing) {
  // A null session id is refused even for a local user, for whom an empty one is enough.
  EXPECT_EQ(kUnchanged, IdsAfter([] { return VelkCgiUidSet(nullptr, "velkanna"); }));
  EXPECT_EQ(kUnchanged, IdsAfter([] { return VelkCgiGidSet("", nullptr); }));
  EXPECT_EQ(kUnchanged, IdsAfter([] { return VelkCgiUidSet("", "nobody-velk"); }));
  EXPECT_EQ(kUnchanged, IdsAfter([] { return VelkCgiEGidSet("", "nobody-velk"); }));

  // This goes to RunChild directly because IdsAfter hands back the printed ids and not the log.
  vt::ChildResult r = vt::RunChild({}, [] { return VelkCgiEUidSet("", "nobody-velk"); });
  EXPECT_EQ(-1, r.ret);
  EXPECT_TRUE(r.Logged("VLIBGroupIsAdminGroupMem(nobody-velk) failed. [0x")) << r.LogText();
  r = vt::RunChild({}, [] { return VelkCgiEUidSet(nullptr, nullptr); });
  EXPECT_TRUE(r.Logged(") bad parameter")) << r.LogText();
}

}  // namespace
