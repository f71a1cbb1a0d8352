// The users and groups service of the stand-in: passwd/group/shadow files
// below the test root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "support/root.h"
#include "velkcgi/platform/velkplatform.h"

namespace {

// Writes the three account files below the test root. Both day arguments count days since the
// epoch and land in the eighth shadow field, the account's expiry: expiredDay for "old", futureDay
// for "alice". The admin line leaves that field empty, and the other users have no shadow line at
// all.
void WriteAccounts(const vt::TempRoot& root, long long expiredDay, long long futureDay) {
  root.Write("/etc/passwd",
             "admin:x:1024:100::/home/admin:/bin/sh\n"
             "alice:x:1025:100::/home/alice:/bin/sh\n"
             "boss:x:1026:101::/home/boss:/bin/sh\n"
             "old:x:1027:100::/home/old:/bin/sh\n"
             "CORP\\dave:x:200001:200000::/home/dave:/bin/sh\n"
             "erin@example.com:x:300001:300000::/home/erin:/bin/sh\n");
  // The boss is an administrator only through primary group 101, as no member list names that
  // user. For alice it is the reverse of a gap: "users" is both her primary group and a list she
  // is in.
  root.Write("/etc/group",
             "users:x:100:alice\n"
             "administrators:x:101:admin\n"
             "media:x:102:alice,old\n");
  root.Write("/etc/shadow",
             "old:!:19000:0:99999:7::" + std::to_string(expiredDay) +
                 ":\n"
                 "alice:!:19000:0:99999:7::" +
                 std::to_string(futureDay) +
                 ":\n"
                 "admin:!:19000:0:99999:7:::\n",
             0600);
}

TEST(LoginUsers, UserRecordUidGidAndExpiry) {
  vt::TempRoot root;
  // Whole days since the epoch, in UTC. Should midnight pass during the test, "old" is still
  // expired and "alice" still has weeks left.
  long long today = time(nullptr) / 86400;
  WriteAccounts(root, today, today + 30);

  VELK_USER* u = nullptr;
  ASSERT_EQ(VELKUserGet("alice", &u), 0);
  EXPECT_STREQ(u->szName, "alice");
  EXPECT_EQ(u->uid, 1025u);
  EXPECT_EQ(u->gid, 100u);
  EXPECT_STREQ(u->szHome, "/home/alice");
  EXPECT_EQ(VELKUserIsExpired(u), 0);
  // Each successful VELKUserGet hands out a record that must be freed before the pointer is used
  // for the next one.
  VELKUserFree(u);

  ASSERT_EQ(VELKUserGet("old", &u), 0);
  EXPECT_EQ(VELKUserIsExpired(u), 1) << "expires on its expiry day";
  VELKUserFree(u);

  ASSERT_EQ(VELKUserGet("boss", &u), 0);  // no shadow line: never
  EXPECT_EQ(u->llExpireDay, -1);
  EXPECT_EQ(VELKUserIsExpired(u), 0);
  VELKUserFree(u);

  EXPECT_LT(VELKUserGet("nobody", &u), 0);
  EXPECT_EQ(VLIBCErrGet(), 0x1D00);
  EXPECT_LT(VELKUserGet("", &u), 0);

  unsigned int uid = 0, gid = 0;
  ASSERT_EQ(VELKUserGetUGID("CORP\\dave", &uid, &gid), 0);
  EXPECT_EQ(uid, 200001u);
  EXPECT_EQ(gid, 200000u);
  // Either output may be null when the caller wants only the other identifier.
  ASSERT_EQ(VELKUserGetUGID("erin@example.com", nullptr, &gid), 0);
  EXPECT_EQ(gid, 300000u);
  EXPECT_LT(VELKUserGetUGID("CORP\\nobody", &uid, nullptr), 0);
}

TEST(LoginUsers, AdministratorsGroupAndGroupList) {
  vt::TempRoot root;
  // Day 1 lies in 1970, so both accounts have long expired. Their membership answers below must
  // not depend on that.
  WriteAccounts(root, 1, 1);
  struct Row {
    const char* user;
    int want;
  } rows[] = {
      {"admin", 1}, {"boss", 1} /* primary group */, {"alice", 0}, {"old", 0}, {"ghost", -1}};
  for (const Row& r : rows) {
    // Any negative answer counts as -1 here; the exact value is checked after the loop.
    EXPECT_EQ(VLIBGroupIsAdminGroupMem(r.user, 1) < 0 ? -1 : VLIBGroupIsAdminGroupMem(r.user, 1),
              r.want)
        << r.user;
  }
  EXPECT_EQ(VLIBGroupIsAdminGroupMem("ghost", 1), -1);
  // Reads the error left by the call just above, so no other library call may come between them.
  EXPECT_EQ(VLIBCErrGet(), 0x1D00);

  VLIBC_SZLIST* groups = VLIBGroupInfoListGet("alice", 1);
  ASSERT_NE(groups, nullptr);
  // Two and not three: "users" reaches alice by primary group and by member list, but is listed
  // once.
  ASSERT_EQ(groups->nItem, 2);
  EXPECT_STREQ(groups->pszItem[0], "users");
  EXPECT_STREQ(groups->pszItem[1], "media");
  VLIBCSzListFree(groups);
  EXPECT_EQ(VLIBGroupInfoListGet("ghost", 1), nullptr);
}

TEST(LoginUsers, NoGroupFileIsAFailure) {
  vt::TempRoot root;
  root.Write("/etc/passwd", "admin:x:1024:100::/home/admin:/bin/sh\n");
  // The user exists, so this must not pass for "no member" (0), and its error differs from the
  // 0x1D00 of an unknown user.
  EXPECT_EQ(VLIBGroupIsAdminGroupMem("admin", 1), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
}

// The answers are Linux's address families, 2 for AF_INET and 10 for AF_INET6, with 0 for anything
// else. The whole text must be an address: surrounding spaces or a missing part such as in "1.2.3"
// give 0, and an IPv4-mapped address counts as IPv6.
TEST(LoginUsers, AddressTypes) {
  struct Row {
    const char* text;
    int want;
  } rows[] = {{"192.168.1.5", 2}, {"::1", 10},           {"fe80::1", 10}, {"", 0},
              {" 10.0.0.1", 0},   {"10.0.0.1 ", 0},      {"--help", 0},   {"1.2.3", 0},
              {"256.1.1.1", 0},   {"::ffff:1.2.3.4", 10}};
  for (const Row& r : rows) EXPECT_EQ(VELKNetGetAddrType(r.text), r.want) << "'" << r.text << "'";
  EXPECT_EQ(VELKNetGetAddrType(nullptr), 0);
}

// The files are read whole before they are parsed: an entry far past the
// first few kilobytes (and past a line that does not end) is found, and an
// empty file is one without entries, not one that cannot be read.
TEST(LoginUsers, LongAndEmptyFiles) {
  vt::TempRoot root;
  std::string passwd, group, shadow;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = "filler" + std::to_string(i);
    passwd += n + ":x:" + std::to_string(5000 + i) + ":100::/home/" + n + ":/bin/sh\n";
    group += "g" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":" + n + "\n";
    shadow += n + ":!:19000:0:99999:7:::\n";
  }
  root.Write("/etc/passwd", passwd + "last:x:4242:100::/home/last:/bin/sh");
  root.Write("/etc/group", group + "administrators:x:101:last");
  root.Write("/etc/shadow", shadow + "last:!:19000:0:99999:7::12345:", 0600);
  ASSERT_GT(passwd.size(), 100000u);
  VELK_USER* u = nullptr;
  ASSERT_EQ(VELKUserGet("last", &u), 0);
  EXPECT_EQ(u->uid, 4242u);
  EXPECT_STREQ(u->szHome, "/home/last");
  EXPECT_EQ(u->llExpireDay, 12345);
  VELKUserFree(u);
  EXPECT_EQ(VLIBGroupIsAdminGroupMem("last", 0), 1);
  EXPECT_EQ(VLIBGroupIsAdminGroupMem("filler2999", 0), 0);

  root.Write("/etc/group", "");
  root.Write("/etc/shadow", "", 0600);
  EXPECT_EQ(VLIBGroupIsAdminGroupMem("last", 0), 0);
  ASSERT_EQ(VELKUserGet("last", &u), 0);
  EXPECT_EQ(u->llExpireDay, -1);
  VELKUserFree(u);
  root.Write("/etc/passwd", "");
  EXPECT_EQ(VELKUserGetUGID("last", nullptr, nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x1D00) << "no such user, not a file that cannot be read";
}

// A process asks for the same user's entry more than once (the account,
// then its groups): every lookup still answers from the file as it is then,
// after a change in place and after the file was replaced, also when the
// file had not changed for a while before.
TEST(LoginUsers, ChangedPasswdIsSeenByTheNextLookup) {
  vt::TempRoot root;
  root.Write("/etc/passwd", "admin:x:1024:100::/home/admin:/bin/sh\n");
  root.Write("/etc/group", "administrators:x:101:\n");
  const std::string passwd = root.Path("/etc/passwd");
  sleep(3);  // a file changed in the last two seconds is read anew every time
  auto uid = [] {
    unsigned int u = 0, g = 0;
    return VELKUserGetUGID("admin", &u, &g) == 0 ? static_cast<long>(u) : -1L;
  };
  EXPECT_EQ(uid(), 1024);
  EXPECT_EQ(uid(), 1024);
  EXPECT_EQ(VLIBGroupIsAdminGroupMem("admin", 0), 0);
  // In place, the same size: only the uid's last digit.
  int fd = open(passwd.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "5", 1, static_cast<off_t>(strlen("admin:x:102"))), 1);
  close(fd);
  EXPECT_EQ(uid(), 1025);
  // Replaced by another file, its primary group now the administrators'.
  root.Write("/etc/passwd.new", "admin:x:1026:101::/home/admin:/bin/sh\n");
  ASSERT_EQ(rename(root.Path("/etc/passwd.new").c_str(), passwd.c_str()), 0);
  EXPECT_EQ(uid(), 1026);
  EXPECT_EQ(VLIBGroupIsAdminGroupMem("admin", 0), 1);
  // Gone: the lookup fails as before.
  ASSERT_EQ(unlink(passwd.c_str()), 0);
  EXPECT_EQ(uid(), -1);
}

}  // namespace
