/*
 * Checks how the key=value calls read and rewrite configuration files. The tests write a small
 * file under a vt::TempRoot, pass its rooted path to the library and compare the return code with
 * the buffer, hash or file text that results. Lookups give 1 for a hit, 0 for a miss and a
 * negative value on failure, with the reason in VLIBCErrGet. A hash filled by the pair and section
 * calls belongs to the test, which frees it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/root.h"
#include "velkcgi/platform/vlibc.h"

namespace {

struct GetCase {
  const char* content;
  const char* key;
  int result;
  const char* value;
};

TEST(ConfFile, GetKeyValueReadsQuotedUnquotedAndLastWins) {
  vt::TempRoot root;
  // Only the outer quotes are stripped, so inner ones survive. Unquoted text loses leading blanks
  // but keeps trailing ones, as in "yes ". Section headers do not stop the search: a=1, [s], a=2
  // gives 2. A bare "a" without an equals sign is no entry.
  const GetCase cases[] = {
      {"a=\"1\"\n", "a", 1, "1"},
      {"a=1\n", "a", 1, "1"},
      {"  a = \"x y\" \r\n", "a", 1, "x y"},
      {"a=yes \n", "a", 1, "yes "},
      {"a= yes\r\n", "a", 1, "yes"},
      {"a=\"say \"hi\"\"\n", "a", 1, "say \"hi\""},
      {"a=\"\"\n", "a", 1, ""},
      {"ab=1\n", "a", 0, nullptr},
      {"#a=1\n", "a", 0, nullptr},
      {"a=1\n[s]\na=2\n", "a", 1, "2"},
      {"b=1\na", "a", 0, nullptr},
      {"a=\"1\"", "a", 1, "1"},  // last line without newline
  };
  for (const auto& c : cases) {
    root.Write("/etc/c.conf", c.content);
    char buf[64] = "unchanged";
    int r = VLIBCFileGetKeyValue(root.Path("/etc/c.conf").c_str(), c.key, buf, sizeof buf, 0);
    EXPECT_EQ(r, c.result) << "file: " << c.content;
    // On a miss only the return code is checked, not what buf holds afterwards.
    if (c.value != nullptr) {
      EXPECT_STREQ(buf, c.value) << "file: " << c.content;
    }
  }
}

TEST(ConfFile, GetKeyValueCutsToBufferAndFailsOnMissingFile) {
  vt::TempRoot root;
  root.Write("/etc/c.conf", "k=\"0123456789\"\n");
  // Five bytes hold four characters and the terminator, so 0123456789 comes back as 0123. The
  // result is still 1, which means a caller cannot tell a cut value from a whole one.
  char buf[5];
  EXPECT_EQ(VLIBCFileGetKeyValue(root.Path("/etc/c.conf").c_str(), "k", buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "0123");
  EXPECT_LT(VLIBCFileGetKeyValue(root.Path("/etc/none").c_str(), "k", buf, sizeof buf, 0), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
}

TEST(ConfFile, SetKeyValueReplacesInPlaceAppendsAndKeepsMode) {
  vt::TempRoot root;
  std::string p = root.Path("/etc/c.conf");
  root.Write("/etc/c.conf", "# comment\na=\"1\"\nb=2\na=\"3\"\n", 0640);
  // The first a line is rewritten where it stands and the second is dropped. Left in place, the
  // stale 3 would win the next lookup, since the last entry counts.
  EXPECT_GT(VLIBCFileSetKeyValue(p.c_str(), "a", "new", "%s=\"%s\"\n"), 0);
  EXPECT_GT(VLIBCFileSetKeyValue(p.c_str(), "c", "x y", "%s=\"%s\"\n"), 0);
  EXPECT_EQ(root.Read("/etc/c.conf"), "# comment\na=\"new\"\nb=2\nc=\"x y\"\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(VLIBCFileCheckKeyValue(p.c_str(), "a", "new", 0), 1);
  EXPECT_EQ(VLIBCFileCheckKeyValue(p.c_str(), "a", "New", 0), 0);
  // An absent key is not equal to an empty value.
  EXPECT_EQ(VLIBCFileCheckKeyValue(p.c_str(), "zz", "", 0), 0);
  // A new file is created.
  std::string q = root.Path("/etc/new.conf");
  EXPECT_GT(VLIBCFileSetKeyValue(q.c_str(), "k", "v", "%s=\"%s\"\n"), 0);
  EXPECT_EQ(root.Read("/etc/new.conf"), "k=\"v\"\n");
}

TEST(ConfFile, SetKeyValueRefusesLineBreaksThatWouldPlantEntries) {
  vt::TempRoot root;
  std::string p = root.Path("/etc/c.conf");
  root.Write("/etc/c.conf", "a=\"1\"\n");
  // Put through the format, this value would close the quote early and leave admin="yes" as a line
  // of its own.
  EXPECT_LT(VLIBCFileSetKeyValue(p.c_str(), "a", "x\"\nadmin=\"yes", "%s=\"%s\"\n"), 0);
  EXPECT_LT(VLIBCFileSetKeyValue(p.c_str(), "a\nb", "x", "%s=\"%s\"\n"), 0);
  EXPECT_LT(VLIBCFileSetKeyValue(p.c_str(), "a=b", "x", "%s=\"%s\"\n"), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(root.Read("/etc/c.conf"), "a=\"1\"\n");
}

TEST(ConfFile, GetPairAndGetSection) {
  vt::TempRoot root;
  root.Write("/etc/t.txt",
             "top=\"0\"\n[common]\nok=\"OK\"\nno=\"No\"\n[login]\nok=\"Sign in\"\nuser=User\n");
  std::string p = root.Path("/etc/t.txt");
  VLIBC_SZHASH* h = nullptr;
  // The result counts entries read, not distinct keys: ok appears twice, so five entries make four
  // keys.
  EXPECT_EQ(VLIBCFileGetPair(p.c_str(), &h), 5);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "top"), "0");
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "ok"), "Sign in");
  VLIBCSzHashFree(h);

  // The old hash is freed, so the pointer must be null again for the call to make a new one.
  h = nullptr;
  EXPECT_EQ(VLIBCFileGetSection(p.c_str(), "common", &h), 2);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "ok"), "OK");
  EXPECT_EQ(VLIBCSzHashGetValue(h, "user"), nullptr);
  EXPECT_EQ(VLIBCSzHashGetValue(h, "top"), nullptr);
  // A later section's key replaces an earlier one in the same hash.
  EXPECT_EQ(VLIBCFileGetSection(p.c_str(), "login", &h), 2);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "ok"), "Sign in");
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "no"), "No");
  // An unknown section is a count of 0, not an error, and h keeps its earlier content.
  EXPECT_EQ(VLIBCFileGetSection(p.c_str(), "absent", &h), 0);
  VLIBCSzHashFree(h);

  h = nullptr;
  EXPECT_LT(VLIBCFileGetPair(root.Path("/etc/none").c_str(), &h), 0);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
