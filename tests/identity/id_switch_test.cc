// Switching the process to a user: run as root in forked children, checked
// by the real, effective and saved ids and the supplementary groups.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "identity_fixture.h"
#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

using vt_identity::Record;
using vt_identity::WriteSessions;

// "rc uid:r,e,s gid:r,e,s groups:g,g" of the process after fn.
std::string IdsAfter(const std::function<int()>& fn) {
  vt::ChildResult r = vt::RunChild({}, [fn] {
    // Give the superuser supplementary groups of its own first.
    gid_t root_groups[] = {0, 4, 42};
    if (setgroups(3, root_groups) != 0) return 99;
    int rc = fn();
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    gid_t groups[64];
    int n = getgroups(64, groups);
    printf("%d uid:%u,%u,%u gid:%u,%u,%u groups:", rc, ru, eu, su, rg, eg, sg);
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

const char* kUnchanged = "-1 uid:0,0,0 gid:0,0,0 groups:0,4,42";

// Each switch and order of switches, from root with supplementary groups of
// its own: after a switch to an ordinary user no root gid or group is left
// but the real and saved gid of an effective switch, which keeps the way
// back to root.
TEST_F(IdSwitchTest, SwitchTable) {
  using Step = std::function<int()>;
  const Step uid = [] { return VelkCgiUidSet("", "velkanna"); };
  const Step gid = [] { return VelkCgiGidSet("", "velkanna"); };
  const Step euid = [] { return VelkCgiEUidSet("", "velkanna"); };
  const Step egid = [] { return VelkCgiEGidSet("", "velkanna"); };
  const Step dom_uid = [] { return VelkCgiUidSet("SD", "CORP\\dave"); };
  const Step dom_gid = [] { return VelkCgiGidSet("SD", "CORP\\dave"); };
  const Step dom_euid = [] { return VelkCgiEUidSet("SD", "CORP\\dave"); };
  const Step admin_uid = [] { return VelkCgiUidSet("", "velkben"); };
  const Step admin_euid = [] { return VelkCgiEUidSet("", "velkben"); };
  const Step admin_gid = [] { return VelkCgiGidSet("", "velkben"); };
  const Step user_euid_first = [] { return seteuid(1501) == 0 ? 0 : 98; };

  const char* anna = "0 uid:1501,1501,1501 gid:100,100,100 groups:100";
  const char* anna_eff = "0 uid:0,1501,0 gid:0,100,0 groups:100";
  const char* root = "0 uid:0,0,0 gid:0,0,0 groups:0,4,42";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* ids;
  } cases[] = {
      {"uid alone", {uid}, anna},
      {"gid then uid", {gid, uid}, anna},
      {"uid then gid", {uid, gid}, anna},
      {"gid alone", {gid}, "0 uid:0,0,0 gid:100,100,100 groups:100"},
      {"euid alone", {euid}, anna_eff},
      {"egid then euid", {egid, euid}, anna_eff},
      {"euid then egid", {euid, egid}, anna_eff},
      {"egid alone", {egid}, "0 uid:0,0,0 gid:0,100,0 groups:100"},
      {"euid then uid", {euid, uid}, anna},
      {"euid, then back to an administrator", {euid, admin_euid}, root},
      {"euid, then an administrator for good", {euid, admin_uid}, root},
      {"euid, then another user", {euid, dom_euid}, "0 uid:0,1026,0 gid:0,1027,0 groups:1027"},
      {"domain user", {dom_uid}, "0 uid:1026,1026,1026 gid:1027,1027,1027 groups:1027"},
      {"domain gid then uid",
       {dom_gid, dom_uid},
       "0 uid:1026,1026,1026 gid:1027,1027,1027 groups:1027"},
      // the effective-only switch of an administrator still leaves real,
      // effective and saved uid 0
      {"administrator, effective", {user_euid_first, admin_euid}, root},
      {"administrator", {admin_uid}, root},
      // no administrator rule for groups
      {"administrator's gid", {admin_gid}, "0 uid:0,0,0 gid:100,100,100 groups:100"},
  };
  for (const Case& c : cases) {
    std::vector<Step> steps = c.steps;
    EXPECT_EQ(c.ids, IdsAfter([steps] {
                for (const Step& s : steps) {
                  if (int r = s(); r != 0) return r;
                }
                return 0;
              }))
        << c.name;
  }
}

// After a real switch the process cannot become anyone else.
TEST_F(IdSwitchTest, NoWayBackAfterARealSwitch) {
  EXPECT_EQ("-1 uid:1501,1501,1501 gid:100,100,100 groups:100", IdsAfter([] {
              int r = VelkCgiUidSet("", "velkanna");
              return r != 0 ? 97 : VelkCgiEUidSet("SD", "CORP\\dave");
            }));
  EXPECT_EQ("-1 uid:1501,1501,1501 gid:100,100,100 groups:100", IdsAfter([] {
              int r = VelkCgiUidSet("", "velkanna");
              return r != 0 ? 97 : VelkCgiGidSet("SD", "CORP\\dave");
            }));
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
