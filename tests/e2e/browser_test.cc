// Headless Chromium (Debian's, driven by playwright-core from
// tests/e2e/browser/package-lock.json, installed into <build>/e2e-browser) signs in through the
// login form and uploads a file large enough to go in pieces, watching the progress bar.
// Screenshots land in <build>/e2e-screenshots/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "site.h"
#include "support/root.h"

namespace {

// The driver's files are copied into the build tree at configure time
// (suite.cmake), and npm installs it there, never in the source tree.
std::string DriverDir() { return vt::BinaryDir() + "/e2e-browser"; }

// Installs the browser driver from the lock file when it is not there yet.
bool HaveDriver(std::string* why) {
  const std::string dir = DriverDir();
  const std::string mark = dir + "/node_modules/playwright-core/package.json";
  if (access(mark.c_str(), R_OK) == 0) return true;
  int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  int rc = 0;
  if (access(mark.c_str(), R_OK) != 0)
    rc = e2e::Run({"npm", "ci", "--prefix", dir, "--no-audit", "--no-fund"}, 240, "",
                  dir + "/npm.err");
  if (lock >= 0) close(lock);
  if (rc != 0) *why = "npm ci in " + dir + " failed: " + vt::ReadFile(dir + "/npm.err");
  return rc == 0;
}

// What of node, npm and Debian's chromium is missing from PATH ("" when
// nothing is).
std::string MissingPrograms() {
  std::string missing;
  for (const char* p : {"chromium", "node", "npm"})
    if (vt::Sh(std::string("command -v ") + p + " >/dev/null 2>&1") != 0)
      missing += std::string(missing.empty() ? "" : ", ") + p;
  return missing;
}

bool InCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

// The value of "key": in a flat JSON line (strings and numbers only).
std::string JsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (json[at] == '"') {
    size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

TEST(E2EBrowser, LoginFormAndUploadWithProgressBar) {
  // Without a browser the test cannot run: outside CI it says so and is
  // skipped, in CI (CI=true) that is a failure.
  if (std::string missing = MissingPrograms(); !missing.empty()) {
    if (InCi()) FAIL() << "the browser test needs " << missing << ", which PATH lacks (CI=true)";
    GTEST_SKIP() << "SKIPPED: the browser test needs " << missing
                 << " (Debian packages chromium, nodejs, npm), which PATH lacks; "
                    "skipped outside CI, a failure with CI=true";
  }
  std::string why;
  ASSERT_TRUE(HaveDriver(&why)) << why;
  e2e::Site site;
  ASSERT_TRUE(site.ok());

  const std::string file = site.dir() + "/report-2026.bin";
  const size_t size = (10u << 20) + 777;  // above the page's 8 MiB: sent in pieces
  e2e::MakeDataFile(file, size, 42);
  const std::string shots = vt::BinaryDir() + "/e2e-screenshots";
  vt::MkdirP(shots);

  const std::string out = site.dir() + "/browser.out", err = site.dir() + "/browser.err";
  int rc = e2e::Run({"node", DriverDir() + "/login_upload.mjs", site.BaseUrl(), site.user(),
                     site.password(), file, shots},
                    240, out, err);
  const std::string seen = vt::ReadFile(out);
  EXPECT_EQ(rc, 0) << vt::ReadFile(err) << "\n" << seen << "\n" << site.Logs();

  EXPECT_EQ(JsonField(seen, "user"), site.user()) << seen;
  EXPECT_EQ(JsonField(seen, "role"), "admin");
  EXPECT_EQ(JsonField(seen, "bar"), "100");
  EXPECT_EQ(JsonField(seen, "listedSize"), std::to_string(size));
  EXPECT_NE(JsonField(seen, "status").find("Upload complete. report-2026.bin"), std::string::npos)
      << seen;
  // The bar moved through values between empty and full on its way.
  size_t list = seen.find("\"progress\":[");
  ASSERT_NE(list, std::string::npos) << seen;
  std::string values = seen.substr(list + 12, seen.find(']', list) - list - 12);
  int between = 0;
  size_t pos = 0;
  while (pos < values.size()) {
    int v = atoi(values.c_str() + pos);
    if (v > 0 && v < 100) ++between;
    size_t comma = values.find(',', pos);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  EXPECT_GE(between, 2) << "progress values seen: " << values;

  EXPECT_TRUE(e2e::SameFile(file, site.Store(site.user()) + "/report-2026.bin", &why)) << why;
  for (const char* shot : {"login.png", "session.png", "upload-progress.png", "upload.png"})
    EXPECT_EQ(access((shots + "/" + shot).c_str(), R_OK), 0) << shot;
  EXPECT_TRUE(site.SanitizerReports().empty()) << site.Logs();
}

}  // namespace
