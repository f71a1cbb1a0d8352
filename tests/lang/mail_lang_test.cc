// The language of the system's mails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

// Checks how VelkCgiSetMailLang validates a language code and rewrites the maillang value. SetUp
// plants the defaults, the current settings and one mails file per language under a temporary
// root, and a test may then replace some of them. Set makes the call in a child process and
// MailLang reads the outcome back from disk. Files must be in place before Set, because the child
// loads its settings afresh. The result is 1 for a written change, 0 when nothing changes and -1
// for a refusal.
class MailLangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Defaults("velk_x86", "enu,ger,jpn");
    root_.Write("/etc/velkinfo.conf", "language=\"enu\"\nmaillang=\"ger\"\n");
    for (const char* code : {"enu", "ger", "jpn"}) MailTexts(code);
  }
  // An empty argument leaves its line out, so a test gets a missing key and not an empty value.
  void Defaults(const std::string& unique, const std::string& supplang) {
    std::string text;
    if (!unique.empty()) text += "unique=\"" + unique + "\"\n";
    if (!supplang.empty()) text += "supplang=\"" + supplang + "\"\n";
    root_.Write("/etc.defaults/velkinfo.conf", text);
  }
  void MailTexts(const std::string& code) {
    root_.Write("/ui/texts/" + code + "/mails", "[mail]\nsubject=\"x\"\n");
  }
  std::string MailLang() {
    std::string conf = root_.Read("/etc/velkinfo.conf");
    size_t at = conf.find("maillang=\"");
    if (at == std::string::npos) return "(none)";
    at += strlen("maillang=\"");
    // The value runs from the character after the opening quote up to the next quote:
    // maillang="ger" gives "ger".
    return conf.substr(at, conf.find('"', at) - at);
  }
  // VelkCgiSetMailLang(lang) in a child, on a context with loaded settings.
  vt::ChildResult Set(const char* lang, const char* browser = "ja") {
    vt::ChildOptions opts;
    opts.env = {{"HTTP_ACCEPT_LANGUAGE", browser}};
    std::string app = root_.Path("/ui");
    return vt::RunChild(opts, [lang, app] {
      CgiContext ctx{};
      ctx.szAppDir = strdup(app.c_str());
      // Needed before the call: a context without loaded settings is refused with -1, whatever the
      // code.
      VelkCgiLoadInfo(&ctx);
      int rc = VelkCgiSetMailLang(&ctx, lang);
      VelkCgiFree(&ctx);
      return rc;
    });
  }
  vt::TempRoot root_;
};

TEST_F(MailLangTest, SupportedCodeIsWritten) {
  vt::ChildResult r = Set("jpn");
  EXPECT_EQ(1, r.ret) << r.LogText();
  EXPECT_EQ("jpn", MailLang());
  EXPECT_NE(std::string::npos, root_.Read("/etc/velkinfo.conf").find("language=\"enu\""));
}

TEST_F(MailLangTest, UnchangedCodeGivesZero) {
  EXPECT_EQ(0, Set("ger").ret);
  EXPECT_EQ("ger", MailLang());
}

TEST_F(MailLangTest, UnsupportedCodeBecomesTheFirstSupported) {
  // "xyz" has the form of a code but is not in the list, so "enu" takes its place. That differs
  // from the configured "ger" and so counts as a change.
  EXPECT_EQ(1, Set("xyz").ret);
  EXPECT_EQ("enu", MailLang());
}

TEST_F(MailLangTest, DefFollowsTheBrowser) {
  EXPECT_EQ(1, Set("def", "ja,en").ret);
  EXPECT_EQ("jpn", MailLang());
  // "fi" matches none of enu, ger and jpn. Unlike "xyz" above, "def" does not fall back to the
  // first entry here but fails.
  vt::ChildResult r = Set("def", "fi");
  EXPECT_EQ(-1, r.ret);
  EXPECT_TRUE(r.Logged("get default language failed from VelkCgiSelectDefLang().")) << r.LogText();
}

TEST_F(MailLangTest, DefOnMarobelChangesNothing) {
  // Only the unique value differs from the case where "def" with "ja" gives jpn, so the 0 below
  // comes from it alone.
  Defaults("marobel_x86", "enu,ger,jpn");
  std::string before = root_.Read("/etc/velkinfo.conf");
  EXPECT_EQ(0, Set("def", "ja").ret);
  EXPECT_EQ(before, root_.Read("/etc/velkinfo.conf"));
}

TEST_F(MailLangTest, MissingMailTextsFail) {
  root_.Write("/ui/texts/spn/readme", "");  // a directory without "mails"
  // "spn" must be in the list, or it would be replaced by "enu" and the missing mails file would
  // never be looked for.
  Defaults("velk_x86", "enu,ger,jpn,spn");
  EXPECT_EQ(-1, Set("spn").ret);
  root_.Mkdir("/ui/texts/spn/mails");  // "mails" must be a regular file
  EXPECT_EQ(-1, Set("spn").ret);
  EXPECT_EQ("ger", MailLang());
}

TEST_F(MailLangTest, CodeThatIsNoLanguageNeverReachesAPath) {
  // Without a supported list the code would be used as given; "../.." would
  // then leave the texts directory and be written to the configuration.
  Defaults("velk_x86", "");
  // Gives the climb a real target: /ui/texts/../../etc/mails is this regular file, so the test for
  // the mails file would pass and only the check of the code itself can refuse it.
  root_.Write("/etc/mails", "");
  root_.Write("/ui/texts/x", "");
  for (const char* lang : {"../../etc", "..", "en", "a/b", ""}) {
    vt::ChildResult r = Set(lang);
    EXPECT_EQ(-1, r.ret) << lang;
    EXPECT_TRUE(r.Logged("bad parameter.")) << lang << " " << r.LogText();
  }
  // a substring of the supported list is no code either
  Defaults("velk_x86", "enu,ger,jpn");
  // "u,g" has three characters and occurs inside "enu,ger", so a length test with a plain
  // substring search would accept it.
  EXPECT_EQ(-1, Set("u,g").ret);
  EXPECT_EQ("ger", MailLang());
}

TEST_F(MailLangTest, BadArgumentsAndMissingSettings) {
  vt::ChildResult r = vt::RunChild({}, [] {
    CgiContext ctx{};
    int a = VelkCgiSetMailLang(nullptr, "enu");
    int b = VelkCgiSetMailLang(&ctx, nullptr);
    int c = VelkCgiSetMailLang(&ctx, "enu");  // settings not loaded
    return (a == -1 && b == -1 && c == -1) ? 1 : 0;
  });
  EXPECT_EQ(1, r.ret);
  EXPECT_TRUE(r.Logged("velkcgi(")) << r.LogText();
  EXPECT_TRUE(r.Logged("): bad parameter.")) << r.LogText();
  EXPECT_TRUE(r.Logged("): pCgi->phInfo is null.")) << r.LogText();

  Defaults("", "enu,ger");
  r = Set("enu");
  EXPECT_EQ(-1, r.ret);
  EXPECT_TRUE(r.Logged("get unique in /etc.defaults/velkinfo.conf failed.")) << r.LogText();
}

}  // namespace
