// Share privilege caches: writing, lookups, staleness, trust and keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "share_fixture.h"
#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

using vt_share::kDomCache;
using vt_share::kLdapCache;

std::string AllLogged(const vt::TempRoot& root) {
  std::string all;
  for (const std::string& line : root.Log()) all += line + "\n";
  return all;
}

bool AnyLogged(const vt::TempRoot& root, const std::string& text) {
  return AllLogged(root).find(text) != std::string::npos;
}

// A cache file: its first line (what it was computed from) and its share
// lines.
std::string Stamp(const vt::TempRoot& root, const std::string& name) {
  std::string all = root.Read(name);
  return all.substr(0, all.find('\n') + 1);
}
std::string Body(const vt::TempRoot& root, const std::string& name) {
  std::string all = root.Read(name);
  size_t nl = all.find('\n');
  return nl == std::string::npos ? "(no first line) " + all : all.substr(nl + 1);
}

class ShareCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { vt_share::WriteShares(root_); }
  int Ldap(const char* share, const char* key = "k1") {
    int priv = -99;
    int rc = VelkCgiLDAPGetPrivilege(share, "lena", key, &priv);
    return rc == 0 ? priv : 100 + rc;
  }
  // Replaces the share lines of lena's current cache under k1 by lines.
  void Forge(const std::string& lines) {
    const std::string name = std::string(kLdapCache) + "k1";
    ASSERT_EQ(0, VelkCgiLDAPValidShareWrite("lena", "k1"));
    root_.Write(name, Stamp(root_, name) + lines, 0600);
  }
  vt::TempRoot root_;
};

TEST_F(ShareCacheTest, CacheLinesForReadWriteReadOnlyAndNoAccess) {
  ASSERT_EQ(0, VelkCgiLDAPValidShareWrite("lena", "k1")) << AllLogged(root_);
  std::string cache = std::string(kLdapCache) + "k1";
  EXPECT_EQ("A/rw\nB/ro\n", Body(root_, cache));
  EXPECT_EQ(0u, Stamp(root_, cache).find("#share-db ")) << Stamp(root_, cache);
  struct stat st;
  ASSERT_EQ(0, stat(root_.Path(cache).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(geteuid(), st.st_uid);
  // no temporary file stays behind
  EXPECT_EQ((std::set<std::string>{"cgi.ldap.validshare.k1"}), vt_share::TmpEntries(root_));

  ASSERT_EQ(0, VelkCgiDomValidShareWrite("CORP\\lena", "k1"));
  EXPECT_EQ("A/rw\nB/ro\n", Body(root_, std::string(kDomCache) + "k1"));
}

TEST_F(ShareCacheTest, PrivilegeLookups) {
  // The values follow from the cache: "rw" gives 2, "ro" gives 1, and a share without a line gives
  // 4.
  EXPECT_EQ(2, Ldap("A"));
  EXPECT_TRUE(root_.Exists(std::string(kLdapCache) + "k1"));  // built by the first lookup
  EXPECT_EQ(1, Ldap("B"));
  EXPECT_EQ(4, Ldap("C"));  // denied
  EXPECT_EQ(4, Ldap("D"));  // no entry
  // A share that does not exist is answered like a denied one, not as an error.
  EXPECT_EQ(4, Ldap("nosuch"));
}

TEST_F(ShareCacheTest, ShareNamesMatchWholeLines) {
  Forge("AB/rw\nA/roX\nBA/ro\n");
  EXPECT_EQ(4, Ldap("A"));
  EXPECT_EQ(2, Ldap("AB"));
  EXPECT_EQ(4, Ldap("B"));
  Forge("A/rw\n");
  EXPECT_EQ(4, Ldap("AB"));
  EXPECT_EQ(2, Ldap("A"));
}

TEST_F(ShareCacheTest, ShareWhosePathIsNoDirectoryIsLeftOut) {
  ASSERT_EQ(0, rmdir(root_.Path("/vol/A").c_str()));
  root_.Write("/vol/A", "a file");
  ASSERT_EQ(0, rmdir(root_.Path("/vol/B").c_str()));
  ASSERT_EQ(0, VelkCgiLDAPValidShareWrite("lena", "k1"));
  EXPECT_EQ("", Body(root_, std::string(kLdapCache) + "k1"));
  EXPECT_EQ(4, Ldap("A"));
}

// An administrator withdraws lena's access to A within the second the cache
// was written, or replaces the database by a file of the same size and
// time: the next lookup sees it. An unchanged database keeps the cache.
TEST_F(ShareCacheTest, AnyChangeOfTheDatabaseIsSeen) {
  const std::string name = std::string(kLdapCache) + "k1";
  const std::string cache = root_.Path(name), db = root_.Path(vt_share::kDb);
  const time_t t = time(nullptr) - 100;
  auto set_time = [](const std::string& path, time_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
  };
  // lena's line of share A says `word`; same length either way
  auto db_with = [&](const char* word) {
    std::string text = root_.Read(vt_share::kDb);
    size_t at = text.find("user.lena=\"");
    text.replace(at + 11, 2, word);
    return text;
  };
  struct Row {
    const char* what;
    std::function<void()> change;
    int a, mark;  // lena's privilege on A and on the forged MARK afterwards
  } rows[] = {
      {"nothing changed", [] {}, 1, 2},
      {"A withdrawn half a second after the cache was written",
       [&] {
         root_.Write(vt_share::kDb, db_with("na"));
         set_time(cache, t, 0);
         set_time(db, t, 500000000);
       },
       4, 4},
      {"replaced by a file of the same size and time",
       [&] {
         struct stat before;
         ASSERT_EQ(0, stat(db.c_str(), &before));
         root_.Write("/usr/velk/etc/velkshare.db.new", db_with("rw"));
         ASSERT_EQ(0, rename((db + ".new").c_str(), db.c_str()));
         set_time(db, before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
       },
       2, 4},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(0, VelkCgiLDAPValidShareWrite("lena", "k1"));
    // lines that only a cache kept as it is can give
    root_.Write(name, Stamp(root_, name) + "A/ro\nMARK/rw\n", 0600);
    r.change();
    EXPECT_EQ(r.a, Ldap("A")) << r.what;
    EXPECT_EQ(r.mark, Ldap("MARK")) << r.what;
  }
}

// A cache belongs to the user it was written for: another user who names
// the same key gets a cache of their own rights.
TEST_F(ShareCacheTest, CacheIsBoundToItsUser) {
  root_.Write("/etc/passwd", root_.Read("/etc/passwd") + "mark:x:1602:100::/home/mark:/bin/sh\n");
  ASSERT_EQ(2, Ldap("A"));
  int priv = -99;
  ASSERT_EQ(0, VelkCgiLDAPGetPrivilege("A", "mark", "k1", &priv)) << AllLogged(root_);
  EXPECT_EQ(4, priv);
  EXPECT_EQ(2, Ldap("A"));  // and back
}

TEST_F(ShareCacheTest, DomainJoinFailureGivesMinusTwoAndNoFile) {
  struct Row {
    const char* conf;
    int expected;
  };
  // The order matters: the accepted row comes last, because the cache it leaves would answer any
  // later row without asking about the domain. A missing "ads_join_ok" does not count as a failed
  // join, only "no" does.
  const Row rows[] = {
      {"", -2},
      {"ads_joined=\"no\"\n", -2},
      {"ads_joined=\"yes\"\nads_join_ok=\"no\"\n", -2},
      {"ads_joined=\"yes\"\n", 0},
  };
  for (const Row& r : rows) {
    root_.Write("/etc/velkinfo.conf", r.conf);
    int priv = -99;
    EXPECT_EQ(r.expected, VelkCgiDomGetPrivilege("A", "CORP\\lena", "k1", &priv)) << r.conf;
    // A cache may exist only after the row that succeeded; a file left by a failed row would
    // answer the next lookup.
    EXPECT_EQ(r.expected == 0, root_.Exists(std::string(kDomCache) + "k1")) << r.conf;
    if (r.expected == 0) {
      EXPECT_EQ(2, priv);
    }
  }
  // An existing cache needs no domain.
  root_.Write("/etc/velkinfo.conf", "");
  int priv = -99;
  // The cache comes from the last row above. With the configuration now empty, a rebuild would
  // give -2.
  EXPECT_EQ(0, VelkCgiDomGetPrivilege("B", "CORP\\lena", "k1", &priv));
  EXPECT_EQ(1, priv);
}

// A local user can plant a file at the cache's name in /tmp; it must never
// count as a cache.
TEST_F(ShareCacheTest, PlantedCachesAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  const std::string name = std::string(kLdapCache) + "k1";
  const std::string path = root_.Path(name);
  const std::string forged = "C/rw\nD/rw\n";
  struct Plant {
    const char* what;
    std::function<void()> make;
  };
  const Plant plants[] = {
      {"owned by another user",
       [&] {
         root_.Write(name, forged, 0600);
         ASSERT_EQ(0, chown(path.c_str(), 1777, 1777));
       }},
      {"writable by others", [&] { root_.Write(name, forged, 0666); }},
      {"writable by the group", [&] { root_.Write(name, forged, 0620); }},
      {"a link to a cache-like file",
       [&] {
         root_.Write("/elsewhere", forged, 0600);
         ASSERT_EQ(0, symlink(root_.Path("/elsewhere").c_str(), path.c_str()));
       }},
  };
  for (const Plant& p : plants) {
    unlink(path.c_str());
    p.make();
    EXPECT_EQ(0, VelkCgiLDAPValidShareCacheIsExist("k1")) << p.what;
    EXPECT_EQ(4, Ldap("C")) << p.what;  // rebuilt from the database
    EXPECT_EQ(4, Ldap("D")) << p.what;
    EXPECT_EQ("A/rw\nB/ro\n", Body(root_, name)) << p.what;
    EXPECT_EQ(1, VelkCgiLDAPValidShareCacheIsExist("k1")) << p.what;
  }
  EXPECT_EQ(forged, root_.Read("/elsewhere"));  // the link's target is untouched
}

// A FIFO at the cache's name would block a reader that opened it.
TEST_F(ShareCacheTest, PlantedFifoDoesNotBlock) {
  const std::string name = std::string(kLdapCache) + "k1";
  ASSERT_EQ(0, mkfifo(root_.Path(name).c_str(), 0600));
  vt::ChildOptions opts;
  opts.timeout_ms = 10000;
  vt::ChildResult r = vt::RunChild(opts, [] {
    int priv = -99;
    int exists = VelkCgiLDAPValidShareCacheIsExist("k1");
    int rc = VelkCgiLDAPGetPrivilege("A", "lena", "k1", &priv);
    return exists * 100 + (rc == 0 ? priv : 50);
  });
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(2, r.ret) << r.LogText();
  EXPECT_EQ("A/rw\nB/ro\n", Body(root_, name));
}

// The writer's temporary file has a name of its own, created exclusively: a
// link planted at the ".tmp" name does not make it write elsewhere.
TEST_F(ShareCacheTest, TemporaryFileIsNeverALink) {
  root_.Write("/victim", "keep me\n", 0600);
  ASSERT_EQ(0, symlink(root_.Path("/victim").c_str(),
                       root_.Path(std::string(kLdapCache) + "k1.tmp").c_str()));
  ASSERT_EQ(0, VelkCgiLDAPValidShareWrite("lena", "k1"));
  EXPECT_EQ("keep me\n", root_.Read("/victim"));
  EXPECT_EQ("A/rw\nB/ro\n", Body(root_, std::string(kLdapCache) + "k1"));
}

TEST_F(ShareCacheTest, CacheIsOwnerOnlyWhateverTheMask) {
  vt::ChildResult r = vt::RunChild({}, [] {
    // With an empty mask nothing is taken from the mode given at creation, so 0600 has to come
    // from the writer. The child keeps the change out of the test process.
    umask(0);
    return VelkCgiLDAPValidShareWrite("lena", "k1");
  });
  ASSERT_EQ(0, r.ret) << r.LogText();
  struct stat st;
  ASSERT_EQ(0, stat(root_.Path(std::string(kLdapCache) + "k1").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// A key is part of a file name: "/" would leave /tmp, and a key too long
// for the path limit would make two keys share one file.
TEST_F(ShareCacheTest, KeysThatCannotNameACacheAreRefused) {
  // The lengths come from a path limit of 63 characters: "/tmp/cgi.ldap.validshare." has 25, which
  // leaves 38 for the key, and "/tmp/cgi.domain.validshare." has 27, which leaves 36. One more
  // character has to be refused.
  const std::string ldap38(38, 'x'), ldap39(39, 'x'), dom36(36, 'y'), dom37(37, 'y');
  EXPECT_EQ(0, VelkCgiLDAPValidShareWrite("lena", ldap38.c_str()));
  EXPECT_EQ(1, VelkCgiLDAPValidShareCacheIsExist(ldap38.c_str()));
  EXPECT_EQ(0, VelkCgiDomValidShareWrite("CORP\\lena", dom36.c_str()));
  EXPECT_EQ(1, VelkCgiDomValidShareCacheIsExist(dom36.c_str()));

  struct Row {
    bool domain;
    std::string key;
  };
  // The empty key is refused as well, since it would leave just the bare prefix as a name.
  const Row rows[] = {{false, ldap39}, {true, dom37},    {false, "../k1"},
                      {false, "a/b"},  {true, "/etc/x"}, {false, ""}};
  for (const Row& r : rows) {
    // Cleared for each row, so that the message checked below belongs to this key.
    root_.ClearLog();
    int priv = -99;
    const char* k = r.key.c_str();
    if (r.domain) {
      EXPECT_EQ(-1, VelkCgiDomValidShareWrite("CORP\\lena", k)) << k;
      EXPECT_EQ(-1, VelkCgiDomGetPrivilege("A", "CORP\\lena", k, &priv)) << k;
      // The existence check has no error value: a refused key is answered like a missing cache.
      EXPECT_EQ(0, VelkCgiDomValidShareCacheIsExist(k)) << k;
      EXPECT_EQ(-1, VelkCgiDomValidShareClean(k)) << k;
    } else {
      EXPECT_EQ(-1, VelkCgiLDAPValidShareWrite("lena", k)) << k;
      EXPECT_EQ(-1, VelkCgiLDAPGetPrivilege("A", "lena", k, &priv)) << k;
      EXPECT_EQ(0, VelkCgiLDAPValidShareCacheIsExist(k)) << k;
      EXPECT_EQ(-1, VelkCgiLDAPValidShareClean(k)) << k;
    }
    // A refused call must leave the caller's variable as it was.
    EXPECT_EQ(-99, priv) << k;
    EXPECT_TRUE(AnyLogged(root_, "bad parameter") || AnyLogged(root_, "Bad parameter"))
        << k << AllLogged(root_);
  }
  // nothing but the two good caches was created
  EXPECT_EQ(
      (std::set<std::string>{"cgi.ldap.validshare." + ldap38, "cgi.domain.validshare." + dom36}),
      vt_share::TmpEntries(root_));
}

TEST_F(ShareCacheTest, ExistenceAndRemovalAddressTheWrittenFile) {
  EXPECT_EQ(0, VelkCgiLDAPValidShareCacheIsExist("k1"));
  ASSERT_EQ(0, VelkCgiLDAPValidShareWrite("lena", "k1"));
  EXPECT_EQ(1, VelkCgiLDAPValidShareCacheIsExist("k1"));
  EXPECT_EQ(0, VelkCgiDomValidShareCacheIsExist("k1"));  // the other family
  // Cleaning the domain family finds nothing to remove and must leave the LDAP cache of the same
  // key alone, as the next line checks.
  EXPECT_EQ(0, VelkCgiDomValidShareClean("k1"));         // no file: not an error
  EXPECT_EQ(1, VelkCgiLDAPValidShareCacheIsExist("k1"));
  EXPECT_EQ(0, VelkCgiLDAPValidShareClean("k1"));
  EXPECT_EQ(0, VelkCgiLDAPValidShareCacheIsExist("k1"));
  EXPECT_FALSE(root_.Exists(std::string(kLdapCache) + "k1"));
  EXPECT_EQ(0, VelkCgiLDAPValidShareCacheIsExist(nullptr));
  // A null key is an error, whereas a key without a file is not.
  EXPECT_EQ(-1, VelkCgiLDAPValidShareClean(nullptr));
  EXPECT_TRUE(AnyLogged(root_, "velkcgi(")) << AllLogged(root_);
}

TEST_F(ShareCacheTest, WriteFailures) {
  EXPECT_EQ(-1, VelkCgiLDAPValidShareWrite(nullptr, "k1"));
  EXPECT_TRUE(AnyLogged(root_, " Bad parameter")) << AllLogged(root_);
  EXPECT_EQ(-1, VelkCgiDomValidShareWrite("CORP\\lena", nullptr));
  EXPECT_TRUE(AnyLogged(root_, "(VelkCgiDomValidShareWrite)(")) << AllLogged(root_);

  EXPECT_EQ(-1, VelkCgiLDAPValidShareWrite("nobody-velk", "k1"));
  EXPECT_TRUE(AnyLogged(root_, "Failed to get domain user group list.")) << AllLogged(root_);

  // Without its database the share enumeration fails, though the user is known. Both writers have
  // to report that.
  ASSERT_EQ(0, unlink(root_.Path(vt_share::kDb).c_str()));
  root_.ClearLog();
  EXPECT_EQ(-1, VelkCgiLDAPValidShareWrite("lena", "k1"));
  EXPECT_TRUE(AnyLogged(root_, "VELKShareEnum error. [0x0900")) << AllLogged(root_);
  EXPECT_EQ(-1, VelkCgiDomValidShareWrite("CORP\\lena", "k1"));
  EXPECT_TRUE(AnyLogged(root_, "(VelkCgiDomValidShareWrite)(")) << AllLogged(root_);
  EXPECT_TRUE(AnyLogged(root_, ") VELKShareEnum error")) << AllLogged(root_);
  // No cache is left from before, so the lookup has to build one and passes the failure on: 100 -
  // 1 = 99.
  EXPECT_EQ(99, Ldap("A"));                          // -1: the cache cannot be built
  EXPECT_TRUE(vt_share::TmpEntries(root_).empty());  // temporary files removed

  // no /tmp to write in
  vt_share::WriteShares(root_);
  // Moving the directory away makes the open fail for root too, which taking away permissions
  // would not do.
  ASSERT_EQ(0, rename(root_.Path("/tmp").c_str(), root_.Path("/tmp.gone").c_str()));
  root_.ClearLog();
  EXPECT_EQ(-1, VelkCgiLDAPValidShareWrite("lena", "k1"));
  EXPECT_TRUE(AnyLogged(root_, "Open " + root_.Path(std::string(kLdapCache) + "k1") + " fail"))
      << AllLogged(root_);
  EXPECT_EQ(-1, VelkCgiDomValidShareWrite("CORP\\lena", "k1"));
  EXPECT_TRUE(AnyLogged(root_, "(VelkCgiDomValidShareWrite)(")) << AllLogged(root_);
  EXPECT_TRUE(AnyLogged(root_, "open " + root_.Path(std::string(kDomCache) + "k1") + " fail"))
      << AllLogged(root_);
  int priv = -99;
  EXPECT_EQ(-1, VelkCgiLDAPGetPrivilege("A", "lena", "k1", &priv));
  // Puts the directory back where it was before the fixture is torn down.
  ASSERT_EQ(0, rename(root_.Path("/tmp.gone").c_str(), root_.Path("/tmp").c_str()));
}

TEST_F(ShareCacheTest, GetPrivilegeBadArguments) {
  int priv = -99;
  EXPECT_EQ(-1, VelkCgiLDAPGetPrivilege(nullptr, "lena", "k1", &priv));
  EXPECT_EQ(-1, VelkCgiLDAPGetPrivilege("A", "lena", "k1", nullptr));
  EXPECT_TRUE(AnyLogged(root_, "velkcgi:")) << AllLogged(root_);
  root_.ClearLog();
  EXPECT_EQ(-1, VelkCgiDomGetPrivilege("A", nullptr, "k1", &priv));
  EXPECT_TRUE(AnyLogged(root_, ") bad parameter")) << AllLogged(root_);
  // None of the three refused calls may have stored a privilege.
  EXPECT_EQ(-99, priv);
}

}  // namespace
