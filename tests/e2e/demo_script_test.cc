// scripts/demo.sh before it builds anything: where the demo goes when the
// repository's path is too long for the site, run in a mount namespace with
// a /tmp of its own (nothing of the machine's /tmp is seen or touched).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "site.h"
#include "support/root.h"

namespace {

// Runs script with sh in a private mount namespace over an empty tmpfs on
// /tmp, where /tmp/r/<long name> is a link to the source tree; its exit
// status, and its output in *out. -2 where no namespace can be had.
int InPrivateTmp(const std::string& script, std::string* out) {
  vt::TempRoot root;
  const std::string log = root.dir() + "/out";
  // The source tree is bound to /mnt first: it may itself lie below /tmp.
  const std::string body =
      "mount --bind '" + vt::SourceDir() +
      "' /mnt && mount -t tmpfs tmpfs /tmp || exit 99\n"
      "mkdir -p /tmp/r && ln -s /mnt /tmp/r/a-repository-path-longer-than-the-site-allows\n"
      "cd /tmp/r/a-repository-path-longer-than-the-site-allows || exit 98\n"
      "demo=/tmp/velkcgi-demo-$(id -u)\n" +
      script;
  int rc = e2e::Run({"unshare", "-m", "--propagation", "private", "sh", "-c", body}, 60, log,
                    log + ".err");
  *out = vt::ReadFile(log) + vt::ReadFile(log + ".err");
  return rc == 99 ? -2 : rc;
}

// Another account of the machine could make the shared folder first: then
// it would read the demo's passwords or replace the programs it runs. Only
// a folder of the user's own that nobody else can write is used; nothing
// is written into any other.
TEST(DemoScript, LongRepositoryPathUsesOnlyAFolderOfTheUsersOwn) {
  struct Case {
    const char* what;
    const char* prepare;  // shell commands run before the script
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"made by another account", "mkdir -m 0700 $demo && chown 65534 $demo", 1,
       "is not a directory of your own that only you can write"},
      {"a link to another account's folder",
       "mkdir -m 0700 /tmp/other && chown 65534 /tmp/other && ln -s /tmp/other $demo", 1,
       "is not a directory of your own that only you can write"},
      {"the user's own, others may write", "mkdir -m 0777 $demo", 1,
       "is not a directory of your own that only you can write"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The folder is checked before anything else the script does.
    int rc = InPrivateTmp(std::string(c.prepare) +
                              "\nsh scripts/demo.sh 1 </dev/null; rc=$?\n"
                              "echo \"left: $(ls -A $demo/ 2>&1 | tr '\\n' ' ')\"\nexit $rc\n",
                          &out);
    if (rc == -2) GTEST_SKIP() << "no mount namespace here: " << out;
    EXPECT_EQ(rc, c.status) << c.what << "\n" << out;
    EXPECT_NE(out.find("using /tmp/velkcgi-demo-" + std::to_string(getuid()) + " instead"),
              std::string::npos)
        << c.what << "\n"
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
    EXPECT_NE(out.find("left: \n"), std::string::npos) << c.what << " wrote into it\n" << out;
  }
  // A folder that is not there yet is made the user's own, owner-only, and
  // the script says where the demo goes.
  std::string out;
  int rc = InPrivateTmp(
      "sh scripts/demo.sh --code; echo \"mode: $(stat -c '%a %u' $demo) $(id -u)\"\n", &out);
  if (rc == -2) GTEST_SKIP() << "no mount namespace here: " << out;
  EXPECT_NE(out.find("no demo served from /tmp/velkcgi-demo-"), std::string::npos) << out;
  const std::string uid = std::to_string(getuid());
  EXPECT_NE(out.find("mode: 700 " + uid + " " + uid), std::string::npos) << out;
}

}  // namespace
