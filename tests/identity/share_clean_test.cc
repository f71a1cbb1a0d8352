// Time-out clean-up of the share caches and the uncached share lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "identity/share_cache.h"
#include "share_fixture.h"
#include "support/root.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Exercises the time-out clean-up of both cache families and the uncached share lists against a
// throwaway root. Each test starts from the shares that SetUp writes, then plants files in /tmp or
// rewrites the database before calling the library. Clean-up results are read back as the set of
// names left in /tmp. List results pass through a helper that copies and frees them, and failures
// are recognised by fragments of the joined log.
std::string AllLogged(const vt::TempRoot& root) {
  std::string all;
  for (const std::string& line : root.Log()) all += line + "\n";
  return all;
}

// Copies the strings before freeing the list, so callers own the result. A null list also gives an
// empty vector, which is why the failure tests compare the raw pointer with nullptr instead.
std::vector<std::string> Items(VLIBC_SZLIST* list) {
  std::vector<std::string> out;
  for (int i = 0; list != nullptr && i < list->nItem; ++i) out.push_back(list->pszItem[i]);
  VLIBCSzListFree(list);
  return out;
}

class ShareCleanTest : public ::testing::Test {
 protected:
  void SetUp() override { vt_share::WriteShares(root_); }
  // Every planted file has the same content and mode, so only its name can decide whether the
  // clean-up removes it.
  void Tmp(const std::string& name) { root_.Write("/tmp/" + name, "A/rw\n", 0600); }
  vt::TempRoot root_;
};

// The key is the text after the family prefix, and the prefix may stand anywhere in the name:
// "x.cgi.ldap.validshare.GONE4" goes too. A leftover temporary file counts as key
// "GONE3.tmp.Ab12Cd", which is not listed. Names with an empty key or without the final dot stay.
TEST_F(ShareCleanTest, KeepsOnlyListedKeysOfOneFamily) {
  for (const char* n : {"cgi.ldap.validshare.KEEP1", "cgi.ldap.validshare.GONE2",
                        "cgi.ldap.validshare.GONE3.tmp.Ab12Cd", "cgi.ldap.validshare.KEEP",
                        "cgi.domain.validshare.GONE2", "cgi.ldap.validshare.",
                        "cgi.ldap.validshare", "unrelated", "x.cgi.ldap.validshare.GONE4"})
    Tmp(n);
  // KEEP occurs inside KEEP1: the search is by text, as the keys' owner writes them
  root_.Write("/list", "{\"id\":\"KEEP1\"}\n");
  ASSERT_EQ(0, VelkCgiLDAPValidShareTimeoutClean(root_.Path("/list").c_str()));
  EXPECT_EQ((std::set<std::string>{"cgi.ldap.validshare.KEEP1", "cgi.ldap.validshare.KEEP",
                                   "cgi.domain.validshare.GONE2", "cgi.ldap.validshare.",
                                   "cgi.ldap.validshare", "unrelated"}),
            vt_share::TmpEntries(root_));

  // The same list now drives the other family: its GONE2, spared by the first pass, goes, and the
  // LDAP files stay.
  ASSERT_EQ(0, VelkCgiDomValidShareTimeoutClean(root_.Path("/list").c_str()));
  EXPECT_EQ(0u, vt_share::TmpEntries(root_).count("cgi.domain.validshare.GONE2"));
  EXPECT_EQ(1u, vt_share::TmpEntries(root_).count("cgi.ldap.validshare.KEEP1"));
}

// A name beyond the path limit is removed by its whole name. Cut to the
// 63-character limit it would name another, still listed cache instead.
TEST_F(ShareCleanTest, LongNamesRemoveExactlyTheEntryFound) {
  std::string lng = "cgi.ldap.validshare." + std::string(60, 'z');
  // "/tmp/" takes 5 of the 63 characters and the prefix 20, which leaves 38.
  std::string cut = ("/tmp/" + lng).substr(0, 63).substr(5);  // 38 of the z
  Tmp(lng);
  Tmp(cut);
  // Lists only the 38-character key. The 60-character one does not occur in that text, so its file
  // is stale.
  root_.Write("/list", cut.substr(20) + "\n");
  ASSERT_EQ(0, VelkCgiLDAPValidShareTimeoutClean(root_.Path("/list").c_str()));
  EXPECT_EQ((std::set<std::string>{cut}), vt_share::TmpEntries(root_));
}

TEST_F(ShareCleanTest, MissingListFileKeepsEverything) {
  Tmp("cgi.ldap.validshare.K");
  // Without a list nothing can be judged stale, so the call logs the failed open, removes nothing
  // and still returns 0.
  ASSERT_EQ(0, VelkCgiLDAPValidShareTimeoutClean(root_.Path("/nolist").c_str()));
  EXPECT_EQ(1u, vt_share::TmpEntries(root_).count("cgi.ldap.validshare.K"));
  EXPECT_NE(std::string::npos,
            AllLogged(root_).find(" open " + root_.Path("/nolist") + " fail, reason=[2304]"))
      << AllLogged(root_);
}

TEST_F(ShareCleanTest, Failures) {
  EXPECT_EQ(-1, VelkCgiLDAPValidShareTimeoutClean(nullptr));
  EXPECT_EQ(-1, velk::identity::CleanStaleCaches("/list", nullptr));
  ASSERT_EQ(0, rmdir(root_.Path("/tmp").c_str()));
  // The list must exist here, so that the missing /tmp is what fails. The log names the shared
  // clean-up function, not the domain entry point that was called.
  root_.Write("/list", "");
  EXPECT_EQ(-1, VelkCgiDomValidShareTimeoutClean(root_.Path("/list").c_str()));
  EXPECT_NE(std::string::npos, AllLogged(root_).find("(VelkCgiValidShareTimeoutClean)("))
      << AllLogged(root_);
  EXPECT_NE(std::string::npos, AllLogged(root_).find("opendir " + root_.Path("/tmp") + " fail:"))
      << AllLogged(root_);
}

TEST_F(ShareCleanTest, ShareLists) {
  EXPECT_EQ((std::vector<std::string>{"A", "B"}),
            Items(VelkCgiLDAPValidShareGen(nullptr, "lena", 0, 0)));
  // The last argument restricts the list to writable shares, which drops B, read-only through
  // group staff.
  EXPECT_EQ((std::vector<std::string>{"A"}),
            Items(VelkCgiLDAPValidShareGen(nullptr, "lena", 0, 1)));
  EXPECT_EQ((std::vector<std::string>{"A", "B"}),
            Items(VelkCgiDomValidShareGen(nullptr, "CORP\\lena", 1, 0)));
  // case-insensitive sort
  root_.Write(vt_share::kDb,
              "[b]\npath=/x\nuser.lena=ro\n[C]\npath=/x\nuser.lena=rw\n"
              "[a]\npath=/x\nuser.lena=ro\n");
  // Unsorted lists keep the order of the database. No step creates /x, yet the shares are listed,
  // unlike in the caches, which leave out a share without a directory.
  EXPECT_EQ((std::vector<std::string>{"b", "C", "a"}),
            Items(VelkCgiLDAPValidShareGen(nullptr, "lena", 0, 0)));
  // The third argument asks for sorting. Byte order would put "C" before "a" and "b".
  EXPECT_EQ((std::vector<std::string>{"a", "b", "C"}),
            Items(VelkCgiLDAPValidShareGen(nullptr, "lena", 1, 0)));
}

TEST_F(ShareCleanTest, ShareListFailures) {
  EXPECT_EQ(nullptr, VelkCgiLDAPValidShareGen(nullptr, nullptr, 0, 0));
  EXPECT_NE(std::string::npos, AllLogged(root_).find(" Bad parameter.")) << AllLogged(root_);
  EXPECT_EQ(nullptr, VelkCgiDomValidShareGen(nullptr, nullptr, 0, 0));
  EXPECT_NE(std::string::npos, AllLogged(root_).find(") bad parameter")) << AllLogged(root_);
  ASSERT_EQ(0, unlink(root_.Path(vt_share::kDb).c_str()));
  // The writable-only flag shows up in the log as permission 0x2.
  EXPECT_EQ(nullptr, VelkCgiDomValidShareGen(nullptr, "CORP\\lena", 0, 1));
  EXPECT_NE(std::string::npos,
            AllLogged(root_).find("Fail to VELKShareEnumByUserPermission() for user:CORP\\lena "
                                  "permission:0x2.[0x0900"))
      << AllLogged(root_);
}

// The stand-in's share database: the selector chooses share kinds, and a
// database out of format is an error, not an empty list.
TEST_F(ShareCleanTest, ShareDatabaseKindsAndFormat) {
  root_.Write(vt_share::kDb,
              "[usb1]\npath=/x\nkind=0x010\nuser.lena=rw\n"
              "[iso]\npath=/x\nkind=0x100\nuser.lena=rw\n"
              "[plain]\npath=/x\nuser.lena=rw\n");
  // Only usb1 is filtered out by its kind; a share with no kind line is listed like iso.
  EXPECT_EQ((std::vector<std::string>{"iso", "plain"}),
            Items(VelkCgiLDAPValidShareGen(nullptr, "lena", 0, 0)));
  // In turn: a setting before any section, an unknown permission word, an unknown setting, an
  // unclosed section header and a kind that is no number.
  for (const char* bad : {"path=/x\n", "[A]\nuser.lena=full\n", "[A]\npath=/x\nowner=lena\n",
                          "[A\npath=/x\n", "[A]\nkind=x\npath=/x\n"}) {
    root_.Write(vt_share::kDb, bad);
    // Otherwise the message of an earlier row would satisfy the check below.
    root_.ClearLog();
    EXPECT_EQ(-1, VelkCgiLDAPValidShareWrite("lena", "k1")) << bad;
    EXPECT_NE(std::string::npos, AllLogged(root_).find("VELKShareEnum error. [0x4000"))
        << bad << AllLogged(root_);
  }
}

}  // namespace
