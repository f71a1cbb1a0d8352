// Headless Chromium (Debian's, driven by playwright-core from
// tests/e2e/browser/package-lock.json) signs in through the login form and
// uploads a file large enough to go in pieces, watching the progress bar.
// Screenshots land in <build>/e2e-screenshots/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "site.h"
#include "support/root.h"

namespace {

// Installs the browser driver from the lock file when it is not there yet.
bool HaveDriver(std::string* why) {
  const std::string dir = vt::SourceDir() + "/tests/e2e/browser";
  if (access((dir + "/node_modules/playwright-core/package.json").c_str(), R_OK) == 0) return true;
  int lock = open((vt::BinaryDir() + "/e2e-npm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  int rc = 0;
  if (access((dir + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0)
    rc = e2e::Run({"npm", "ci", "--prefix", dir, "--no-audit", "--no-fund"}, 240, "",
                  vt::BinaryDir() + "/e2e-npm.err");
  if (lock >= 0) close(lock);
  if (rc != 0)
    *why = "npm ci in " + dir + " failed: " + vt::ReadFile(vt::BinaryDir() + "/e2e-npm.err");
  return rc == 0;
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
  int rc = e2e::Run({"node", vt::SourceDir() + "/tests/e2e/browser/login_upload.mjs",
                     site.BaseUrl(), site.user(), site.password(), file, shots},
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
