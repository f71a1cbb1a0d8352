// UI string tables: section loading, lookups and the escaped lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

// Checks how text sections are loaded into a context, when a lookup falls back to its default, and
// what the escaped lookup returns and caches. The fixture writes string files for two languages
// and starts with an empty context, so the first load or lookup of a test decides which texts are
// there. The lookups run in the test process, except where a browser header has to choose the
// language. Null pointers are shown as "(null)", which keeps a missing text apart from an empty
// one.
std::string Shown(const char* s) { return s != nullptr ? s : "(null)"; }

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request language reads these; the lookups here run in this process.
    for (const char* v : {"USERNAME", "HTTP_ACCEPT_LANGUAGE", "HTTP_X_VELK_RELAY_LANGUAGE"})
      unsetenv(v);
    root_.Write("/etc.defaults/velkinfo.conf", "supplang=\"enu,ger\"\n");
    root_.Write("/etc/velkinfo.conf", "language=\"enu\"\nmanager=\"Velk Manager\"\n");
    // "shared" stands in both [a] and [b] with different values, which makes the loading order
    // visible; each from_ key stands in one section and shows whether that section was loaded.
    root_.Write("/ui/texts/enu/strings",
                "[common]\nok=\"OK\"\ncancel=\"Cancel\"\n"
                "[a]\nfrom_a=\"A\"\nshared=\"from a\"\n"
                "[b]\nfrom_b=\"B\"\nshared=\"from b\"\n"
                "[c]\nfrom_c=\"C\"\n");
    root_.Write("/ui/texts/ger/strings", "[common]\nok=\"Gut\"\n");
    ctx_.szAppDir = strdup(root_.Path("/ui").c_str());
  }
  // The destructor body runs before the members are destroyed, so the context is freed while the
  // temporary root still exists.
  ~TextTest() override { VelkCgiFree(&ctx_); }
  vt::TempRoot root_;
  CgiContext ctx_{};
};

TEST_F(TextTest, FirstLookupLoadsCommon) {
  EXPECT_EQ("OK", Shown(VelkCgiGetText(&ctx_, "ok", "dflt")));
  EXPECT_EQ("dflt", Shown(VelkCgiGetText(&ctx_, "from_a", "dflt")));  // only "common"
  EXPECT_EQ("dflt", Shown(VelkCgiGetText(&ctx_, "absent", "dflt")));
  EXPECT_EQ("enu", Shown(VelkCgiGetInfo(&ctx_, "browserlang", nullptr)));
  // This text comes from the manager entry of /etc/velkinfo.conf; the strings file has no such
  // key.
  EXPECT_EQ("Velk Manager", Shown(VelkCgiGetText(&ctx_, "manager", nullptr)));
}

TEST_F(TextTest, SectionsInListOrderOnce) {
  // The names are variadic arguments, so the list needs its closing nullptr.
  ASSERT_EQ(1, VelkCgiLoadText(&ctx_, "a", "b", "a", nullptr));
  EXPECT_EQ("A", Shown(VelkCgiGetText(&ctx_, "from_a", nullptr)));
  EXPECT_EQ("B", Shown(VelkCgiGetText(&ctx_, "from_b", nullptr)));
  // "a" was not loaded a second time after "b"
  EXPECT_EQ("from b", Shown(VelkCgiGetText(&ctx_, "shared", nullptr)));
  // The explicit load already created the table, so this lookup does not bring in "common" as a
  // first lookup would.
  EXPECT_EQ("(null)", Shown(VelkCgiGetText(&ctx_, "ok", nullptr)));
  // a later call adds to what is there
  ASSERT_EQ(1, VelkCgiLoadText(&ctx_, "c", nullptr));
  EXPECT_EQ("C", Shown(VelkCgiGetText(&ctx_, "from_c", nullptr)));
  EXPECT_EQ("A", Shown(VelkCgiGetText(&ctx_, "from_a", nullptr)));
}

TEST_F(TextTest, EmptyNameEndsTheList) {
  ASSERT_EQ(1, VelkCgiLoadText(&ctx_, "a", "", "b", nullptr));
  EXPECT_EQ("A", Shown(VelkCgiGetText(&ctx_, "from_a", nullptr)));
  EXPECT_EQ("(null)", Shown(VelkCgiGetText(&ctx_, "from_b", nullptr)));
}

TEST_F(TextTest, NoSectionStillSetsBrowserlangAndManager) {
  ASSERT_EQ(1, VelkCgiLoadText(&ctx_, nullptr));
  EXPECT_EQ("enu", Shown(VelkCgiGetInfo(&ctx_, "browserlang", nullptr)));
  EXPECT_EQ("Velk Manager", Shown(VelkCgiGetText(&ctx_, "manager", nullptr)));
  EXPECT_EQ("(null)", Shown(VelkCgiGetText(&ctx_, "ok", nullptr)));
  EXPECT_EQ(0, VelkCgiLoadText(nullptr, "a", nullptr));
}

TEST_F(TextTest, MissingFileOrSectionAddsNothing) {
  root_.Write("/etc/velkinfo.conf", "language=\"ger\"\n");
  ASSERT_EQ(1, VelkCgiLoadText(&ctx_, "common", "nosuch", nullptr));
  EXPECT_EQ("Gut", Shown(VelkCgiGetText(&ctx_, "ok", nullptr)));
  // Without a manager entry the text is still set, to an empty string, so the lookup does not
  // return its null default.
  EXPECT_EQ("", Shown(VelkCgiGetText(&ctx_, "manager", nullptr)));
  EXPECT_EQ("ger", Shown(VelkCgiGetInfo(&ctx_, "browserlang", nullptr)));

  // A second context is needed because ctx_ already holds texts. The load returns 1 even though
  // its directory does not exist.
  CgiContext other{};
  other.szAppDir = strdup(root_.Path("/nowhere").c_str());
  EXPECT_EQ(1, VelkCgiLoadText(&other, "common", nullptr));
  EXPECT_EQ("dflt", Shown(VelkCgiGetText(&other, "ok", "dflt")));
  VelkCgiFree(&other);
}

TEST_F(TextTest, TheRequestLanguageChoosesTheFile) {
  // "def" leaves the choice to the browser: "de-DE" comes first in the header and selects ger,
  // whose "ok" is "Gut".
  root_.Write("/etc/velkinfo.conf", "language=\"def\"\n");
  vt::ChildOptions opts;
  opts.env = {{"HTTP_ACCEPT_LANGUAGE", "de-DE,en"}};
  std::string app = root_.Path("/ui");
  vt::ChildResult r = vt::RunChild(opts, [app] {
    CgiContext ctx{};
    ctx.szAppDir = strdup(app.c_str());
    std::string ok = Shown(VelkCgiGetText(&ctx, "ok", nullptr));
    // The child's return value is an int, so both strings travel through stdout into r.out.
    printf("%s %s", ok.c_str(), Shown(VelkCgiGetInfo(&ctx, "browserlang", nullptr)).c_str());
    VelkCgiFree(&ctx);
    return 0;
  });
  EXPECT_EQ("Gut ger", r.out);
}

TEST_F(TextTest, SetText) {
  EXPECT_EQ(1, VelkCgiSetText(&ctx_, "mine", "value"));
  EXPECT_EQ("value", Shown(VelkCgiGetText(&ctx_, "mine", nullptr)));
  // phText exists now, so "common" is not loaded by the lookup
  EXPECT_EQ("(null)", Shown(VelkCgiGetText(&ctx_, "ok", nullptr)));
  EXPECT_EQ(0, VelkCgiSetText(nullptr, "k", "v"));
  EXPECT_EQ(0, VelkCgiSetText(&ctx_, nullptr, "v"));
  EXPECT_EQ(0, VelkCgiSetText(&ctx_, "", "v"));
  EXPECT_EQ(0, VelkCgiSetText(&ctx_, "k", nullptr));
  EXPECT_EQ("d", Shown(VelkCgiGetText(nullptr, "k", "d")));
  EXPECT_EQ("d", Shown(VelkCgiGetText(&ctx_, nullptr, "d")));
}

TEST_F(TextTest, EscapingRules) {
  struct Row {
    const char* text;
    const char* escaped;
  };
  // Quotes get a backslash. A backslash before n, t or r stays as it is, and one before another
  // character or at the end is doubled. In the fourth row the literal stands for the four
  // characters a, \, d, b, which become five.
  const Row rows[] = {
      {"it's \"quoted\"", "it\\'s \\\"quoted\\\""},
      {"a\\nb", "a\\nb"},
      {"tab\\tcr\\r", "tab\\tcr\\r"},
      {"a\\db", "a\\\\db"},
      {"end\\", "end\\\\"},
      {"\\\\n", "\\\\\\n"},  // the first backslash is doubled, the second starts \n
      {"plain", "plain"},
      {"", ""},
  };
  for (const Row& r : rows) {
    // A fresh context for each row: an escaped copy cached under "k" by an earlier row would
    // otherwise answer for this one.
    CgiContext ctx{};
    ASSERT_EQ(1, VelkCgiSetText(&ctx, "k", r.text));
    EXPECT_EQ(r.escaped, Shown(VelkCgiGetEncodeText(&ctx, "k", "dflt"))) << r.text;
    VelkCgiFree(&ctx);
  }
}

TEST_F(TextTest, UnchangedTextIsReturnedItselfAndNotCached) {
  ASSERT_EQ(1, VelkCgiSetText(&ctx_, "k", "a\\nb"));
  const char* stored = VelkCgiGetText(&ctx_, "k", nullptr);
  // Compares pointers, not characters: nothing in this text needs escaping, so the stored string
  // itself must come back.
  EXPECT_EQ(stored, VelkCgiGetEncodeText(&ctx_, "k", nullptr));
  EXPECT_EQ("(null)", Shown(VelkCgiGetText(&ctx_, "ENCODE_KEY_k", nullptr)));
}

TEST_F(TextTest, EscapedTextIsCached) {
  ASSERT_EQ(1, VelkCgiSetText(&ctx_, "k", "don't"));
  const char* first = VelkCgiGetEncodeText(&ctx_, "k", nullptr);
  EXPECT_EQ("don\\'t", Shown(first));
  EXPECT_EQ("don\\'t", Shown(VelkCgiGetText(&ctx_, "ENCODE_KEY_k", nullptr)));
  // The second lookup answers from the cache: changing the text does not show.
  ASSERT_EQ(1, VelkCgiSetText(&ctx_, "k", "won't"));
  // Pointer equality again: the lookup hands out the very copy made for "don't", although "k" now
  // holds "won't".
  EXPECT_EQ(first, VelkCgiGetEncodeText(&ctx_, "k", nullptr));
}

TEST_F(TextTest, LongKeysDoNotShareACachedCopy) {
  // The two keys differ only in their 301st character. A cache key cut to a shorter buffer would
  // be the same for both, and the second lookup would return "one\'s".
  std::string common(300, 'k');
  std::string k1 = common + "1", k2 = common + "2";
  ASSERT_EQ(1, VelkCgiSetText(&ctx_, k1.c_str(), "one's"));
  ASSERT_EQ(1, VelkCgiSetText(&ctx_, k2.c_str(), "two's"));
  EXPECT_EQ("one\\'s", Shown(VelkCgiGetEncodeText(&ctx_, k1.c_str(), nullptr)));
  EXPECT_EQ("two\\'s", Shown(VelkCgiGetEncodeText(&ctx_, k2.c_str(), nullptr)));
}

TEST_F(TextTest, EncodeLoadsCommonAndDefaults) {
  // Nothing was loaded before, so the escaped lookup has to load "common" by itself, as the plain
  // one does.
  EXPECT_EQ("OK", Shown(VelkCgiGetEncodeText(&ctx_, "ok", nullptr)));
  EXPECT_EQ("d", Shown(VelkCgiGetEncodeText(&ctx_, "absent", "d")));
  EXPECT_EQ("d", Shown(VelkCgiGetEncodeText(nullptr, "ok", "d")));
  EXPECT_EQ("d", Shown(VelkCgiGetEncodeText(&ctx_, nullptr, "d")));
}

}  // namespace
