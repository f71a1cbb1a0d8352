// One version everywhere: the header's macros, the shared library's file
// name and SONAME, the change log's newest entry and the Debian change log.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "velkcgi.h"

namespace {

// With no slash in the path rfind gives npos, and npos + 1 wraps to 0, so a bare file name comes
// back whole.
std::string Basename(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// A file that cannot be opened gives an empty string and no error; the Debian half of
// ChangeLogsStartWithIt depends on that to skip.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Version, MacrosSpellTheString) {
  std::string parts = std::to_string(VELKCGI_VERSION_MAJOR) + "." +
                      std::to_string(VELKCGI_VERSION_MINOR) + "." +
                      std::to_string(VELKCGI_VERSION_PATCH);
  EXPECT_EQ(parts, VELKCGI_VERSION_STRING);
}

TEST(Version, SharedLibraryCarriesIt) {
  EXPECT_EQ("libvelkcgi.so." + std::to_string(VELKCGI_VERSION_MAJOR), VELKTEST_LIBRARY_SONAME);
  EXPECT_EQ(std::string("libvelkcgi.so.") + VELKCGI_VERSION_STRING,
            Basename(VELKTEST_LIBRARY_FILE));
}

TEST(Version, ChangeLogsStartWithIt) {
  std::smatch m;
  std::string changelog = Slurp(std::string(VELKCGI_SOURCE_DIR) + "/CHANGELOG.md");
  // The search stops at the first heading, so the newest entry must stand on top. The match refers
  // into the searched string, which is why the text is kept in a named variable.
  ASSERT_TRUE(std::regex_search(changelog, m, std::regex("\n## ([0-9]+\\.[0-9]+\\.[0-9]+)")))
      << "CHANGELOG.md has no version heading";
  EXPECT_EQ(VELKCGI_VERSION_STRING, m[1].str());

  std::string debian = Slurp(std::string(VELKCGI_SOURCE_DIR) + "/debian/changelog");
  if (debian.empty()) GTEST_SKIP() << "no debian/changelog in this tree";
  // The optional second group takes a package revision, so "(1.2.3-1)" is compared as "1.2.3".
  ASSERT_TRUE(std::regex_search(debian, m, std::regex("^libvelkcgi \\(([0-9.]+)(-[^)]*)?\\)")))
      << "debian/changelog does not start with a libvelkcgi entry";
  EXPECT_EQ(VELKCGI_VERSION_STRING, m[1].str());
}

}  // namespace
