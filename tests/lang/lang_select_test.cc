// Language of a request: the browser table, the relay header, the system
// setting and the user's own settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAllLangs =
    "enu,cht,chs,krn,ger,fre,ita,spn,jpn,dan,nor,sve,nld,rus,plk,ptb,ptg,hun,trk,csy";

std::string Shown(const char* s) { return s != nullptr ? s : "(null)"; }

// VelkCgiSelectDefLang in a child with the given Accept-Language header.
std::string Select(const char* header) {
  Env env;
  if (header != nullptr) env.emplace_back("HTTP_ACCEPT_LANGUAGE", header);
  vt::ChildOptions opts;
  opts.env = env;
  vt::ChildResult r = vt::RunChild(opts, [] {
    printf("%s", Shown(VelkCgiSelectDefLang()).c_str());
    return 0;
  });
  return r.returned ? r.out : "(child failed)";
}

// VelkCgiGetLang in a child with env, on a fresh context.
vt::ChildResult RequestLang(const Env& env) {
  vt::ChildOptions opts;
  opts.env = env;
  return vt::RunChild(opts, [] {
    CgiContext ctx{};
    printf("%s", Shown(VelkCgiGetLang(&ctx)).c_str());
    VelkCgiFree(&ctx);
    return 0;
  });
}

class LangSelectTest : public ::testing::Test {
 protected:
  void Supported(const std::string& list) {
    root_.Write("/etc.defaults/velkinfo.conf", "supplang=\"" + list + "\"\n");
  }
  void SystemLanguage(const std::string& lang) {
    root_.Write("/etc/velkinfo.conf", "language=\"" + lang + "\"\n");
  }
  vt::TempRoot root_;
};

TEST_F(LangSelectTest, BrowserTableInItsOrder) {
  struct Row {
    const char* header;
    const char* supplang;
    const char* expected;
  };
  const Row rows[] = {
      {"en-US,en;q=0.9", "enu", "enu"},
      {"zh-HK,en", "enu,chs", "enu"},  // cht not supported: the next token
      {"zh-CN", kAllLangs, "chs"},
      {"zh-Hant-TW", kAllLangs, "cht"},
      {"ZH-HANT-TW", kAllLangs, "chs"},  // the script prefix is case-sensitive
      {"zh-tw", kAllLangs, "cht"},
      {"ZH-MO", kAllLangs, "cht"},
      {"zh-TW-x", kAllLangs, "chs"},  // only the whole tags zh-tw/hk/mo
      {"pt-BR", kAllLangs, "ptb"},
      {"PT-br-x", kAllLangs, "ptb"},
      {"pt-PT", kAllLangs, "ptg"},
      {"pt", kAllLangs, "ptg"},
      {"nb-NO", kAllLangs, "nor"},
      {"nn", kAllLangs, "nor"},
      {"no-NO", kAllLangs, "nor"},
      {"sv-SE", kAllLangs, "sve"},
      {"sv-SE", "enu,ger", "(null)"},
      {"fi", kAllLangs, "(null)"},
      {"english", kAllLangs, "(null)"},  // "en" must stand alone or before "-"
      {"DE-at", kAllLangs, "ger"},
      {"fi,ja;q=0.5", kAllLangs, "jpn"},  // unsupported first choice
      {"q=0.9,ko", kAllLangs, "krn"},     // a quality value matches no row
      {"fr-CA, de;q=0.8", "ger", "ger"},  // blanks around list elements
      {"cs, pl", "plk", "plk"},
      {"it", "enu,ger", "(null)"},
  };
  for (const Row& r : rows) {
    Supported(r.supplang);
    EXPECT_EQ(r.expected, Select(r.header)) << "header " << r.header << " supplang " << r.supplang;
  }
}

TEST_F(LangSelectTest, HeaderIsCutAt127Characters) {
  Supported(kAllLangs);
  std::string head = "xx-" + std::string(120, 'a') + ",";  // 124 characters
  EXPECT_EQ("ger", Select((head + "de").c_str()));
  EXPECT_EQ("(null)", Select((head + "xxx,de").c_str()));  // "de" lies beyond the cut
}

TEST_F(LangSelectTest, NoHeaderOrNoSupportedListGivesNull) {
  Supported(kAllLangs);
  EXPECT_EQ("(null)", Select(nullptr));
  root_.Write("/etc.defaults/velkinfo.conf", "unique=\"velk_x86\"\n");
  EXPECT_EQ("(null)", Select("en-US"));
}

TEST_F(LangSelectTest, DefaultLangFallsBackToEnu) {
  Supported(kAllLangs);
  vt::ChildOptions opts;
  opts.env = {{"HTTP_ACCEPT_LANGUAGE", "fi"}};
  vt::ChildResult r = vt::RunChild(opts, [] {
    printf("%s", VelkCgiGetDefaultLang());
    return 0;
  });
  EXPECT_EQ("enu", r.out);
  opts.env = {{"HTTP_ACCEPT_LANGUAGE", "ja"}};
  r = vt::RunChild(opts, [] {
    printf("%s", VelkCgiGetDefaultLang());
    return 0;
  });
  EXPECT_EQ("jpn", r.out);
}

TEST_F(LangSelectTest, RelayHeaderRules) {
  Supported("enu,ger,fre");
  SystemLanguage("fre");
  struct Row {
    const char* relay;
    const char* expected;
  };
  const Row rows[] = {
      {"ger", "ger"},      // wins over the system setting
      {"ge", "fre"},       // not three characters
      {"enu,ger", "fre"},  // a list
      {"u,g", "fre"},      // three characters, a comma, a substring of supplang
      {"jpn", "fre"},      // not supported
      {"r,f", "fre"},
  };
  for (const Row& r : rows) {
    vt::ChildResult c = RequestLang({{"HTTP_X_VELK_RELAY_LANGUAGE", r.relay},
                                     {"HTTP_ACCEPT_LANGUAGE", "en"},
                                     {"USERNAME", "nobody-here"}});
    EXPECT_EQ(r.expected, c.out) << "relay " << r.relay;
  }
}

TEST_F(LangSelectTest, SystemSettingOrBrowser) {
  Supported("enu,ger,jpn");
  struct Row {
    const char* language;  // nullptr: no setting
    const char* browser;
    const char* expected;
  };
  const Row rows[] = {
      {"ger", "ja", "ger"}, {"def", "ja", "jpn"},   {"", "ja", "jpn"},
      {"def", "fi", "enu"}, {nullptr, "ja", "enu"}, {"../x", "ja", "enu"},
  };
  for (const Row& r : rows) {
    if (r.language != nullptr)
      SystemLanguage(r.language);
    else
      root_.Write("/etc/velkinfo.conf", "");
    vt::ChildResult c = RequestLang({{"HTTP_ACCEPT_LANGUAGE", r.browser}});
    EXPECT_EQ(r.expected, c.out) << "language " << Shown(r.language) << " browser " << r.browser;
  }
}

TEST_F(LangSelectTest, NullContextGivesNull) {
  vt::ChildResult r = vt::RunChild({}, [] { return VelkCgiGetLang(nullptr) == nullptr ? 1 : 0; });
  EXPECT_EQ(1, r.ret);
}

// The user's settings directory for a user the user database knows.
class UserSettingsTest : public LangSelectTest {
 protected:
  void SetUp() override {
    Supported("enu,ger,jpn");
    SystemLanguage("ger");
    root_.Write("/etc/passwd", "anna:x:1501:100::/home/anna:/bin/sh\n");
    root_.Write("/etc/group", "users:x:100:\n");
  }
  std::string Settings() const { return "/usr/velk/etc/preference/anna/usersettings"; }
  std::string LangFor(const char* user) {
    Env env = {{"HTTP_ACCEPT_LANGUAGE", "ja"}};
    if (user != nullptr) env.emplace_back("USERNAME", user);
    return RequestLang(env).out;
  }
};

TEST_F(UserSettingsTest, TheUsersOwnCode) {
  struct Row {
    const char* first_line;
    const char* expected;
  };
  const Row rows[] = {
      {"{\"Personal\":{\"lang\":\"jpn\"},\"Desktop\":{}}", "jpn"},
      // the user's code is not tested against the supported list
      {"{\"Personal\":{\"lang\":\"krn\"}}", "krn"},
      {"{\"Personal\":{\"lang\":\"def\"}}", "ger"},  // leaves the system choice
      {"{\"Personal\":{\"theme\":\"dark\"}}", "ger"},
      {"{\"Personal\": {\"lang\":\"jpn\"}}", "ger"},  // the marker is exact
      {"{\"Personal\":{\"lang\":\"../\"}}", "ger"},   // no code: it would enter a path
      {"{\"Personal\":{\"lang\":\"a/b\"}}", "ger"},
      {"{\"Personal\":{\"lang\":\"j", "ger"},  // the line ends inside the code
      {"", "ger"},
  };
  for (const Row& r : rows) {
    root_.Write(Settings(), std::string(r.first_line) + "\n{\"more\":1}\n");
    EXPECT_EQ(r.expected, LangFor("anna")) << r.first_line;
  }
}

TEST_F(UserSettingsTest, OnlyTheFirstLineCounts) {
  root_.Write(Settings(), "{}\n{\"Personal\":{\"lang\":\"jpn\"}}\n");
  EXPECT_EQ("ger", LangFor("anna"));
}

TEST_F(UserSettingsTest, NoUserOrNoFileKeepsTheSystemChoice) {
  EXPECT_EQ("ger", LangFor(nullptr));
  EXPECT_EQ("ger", LangFor("anna"));  // no settings file yet
  SystemLanguage("def");
  EXPECT_EQ("jpn", LangFor("anna"));
}

TEST_F(UserSettingsTest, AFifoIsNotRead) {
  root_.Mkdir("/usr/velk/etc/preference/anna");
  ASSERT_EQ(0, mkfifo(root_.Path(Settings()).c_str(), 0666));
  vt::ChildOptions opts;
  opts.env = {{"USERNAME", "anna"}};
  opts.timeout_ms = 5000;
  vt::ChildResult r = vt::RunChild(opts, [] {
    CgiContext ctx{};
    printf("%s", Shown(VelkCgiGetLang(&ctx)).c_str());
    VelkCgiFree(&ctx);
    return 0;
  });
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ("ger", r.out);
}

// A user without a settings directory falls back to "/tmp/usersettings",
// which every local user can create: only the effective user's own regular
// file is read there.
TEST_F(UserSettingsTest, TmpFallbackTrustsOnlyTheEffectiveUsersFile) {
  const std::string tmp_file = "/tmp/usersettings";
  const std::string line = "{\"Personal\":{\"lang\":\"jpn\"}}\n";
  const char* unknown = "carl";  // not in the user database

  root_.Write(tmp_file, line, 0600);
  EXPECT_EQ("jpn", LangFor(unknown)) << "own regular file";

  ASSERT_EQ(0, chown(root_.Path(tmp_file).c_str(), 1777, 1777));
  EXPECT_EQ("ger", LangFor(unknown)) << "file of another user";

  ASSERT_EQ(0, unlink(root_.Path(tmp_file).c_str()));
  root_.Write("/elsewhere", line, 0600);
  ASSERT_EQ(0, symlink(root_.Path("/elsewhere").c_str(), root_.Path(tmp_file).c_str()));
  EXPECT_EQ("ger", LangFor(unknown)) << "link to a file of the effective user";

  ASSERT_EQ(0, unlink(root_.Path(tmp_file).c_str()));
  root_.Write(tmp_file, "{\"Personal\":{\"lang\":\"../\"}}\n", 0600);
  EXPECT_EQ("ger", LangFor(unknown)) << "path characters";
}

}  // namespace
