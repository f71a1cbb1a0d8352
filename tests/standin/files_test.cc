/*
 * Checks the calls that create, stamp, inspect, rename and remove files and directories. The tests
 * work under a vt::TempRoot and confirm the outcome with plain stat or by reading the root.
 * Success is a positive value for some calls and 0 for others, so the comparisons are not
 * interchangeable. The umask is process-wide state, so tests that change it put the old value
 * back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/root.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace {

TEST(Files, ExistTouchUTimeStat) {
  vt::TempRoot root;
  std::string p = root.Path("/tmp/marker");
  EXPECT_EQ(VLIBCFileExist(p.c_str()), 0);
  // With the umask cleared, the 0600 seen below can only come from the call itself.
  mode_t old = umask(0);
  EXPECT_GT(VLIBCFileTouch(p.c_str()), 0);
  umask(old);
  EXPECT_EQ(VLIBCFileExist(p.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_GT(VLIBCFileUTime(p.c_str(), 1, 1000), 0);  // access time only
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000);
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_GT(VLIBCFileUTime(p.c_str(), 1, 0), 0);  // now
  // Setting a time also moves the change time, so st is read again before its st_ctime is compared
  // below.
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(st.st_atime - time(nullptr))), 5);

  char buf[32];
  EXPECT_GT(VLIBCFileStat(p.c_str(), 8, buf), 0);
  EXPECT_EQ(std::string(buf), std::to_string(static_cast<long long>(st.st_ctime)));
  EXPECT_LT(VLIBCFileStat(p.c_str(), 3, buf), 0);
  EXPECT_LT(VLIBCFileStat(root.Path("/tmp/none").c_str(), 8, buf), 0);
  EXPECT_LT(VLIBCFileUTime(root.Path("/tmp/none").c_str(), 1, 0), 0);
}

TEST(Files, TouchDoesNotFollowLinksNorBlockOnFifo) {
  vt::TempRoot root;
  std::string target = root.Path("/etc/victim");
  // The link points to a file that does not exist, so a touch that followed it would create
  // /etc/victim.
  ASSERT_EQ(symlink(target.c_str(), root.Path("/tmp/link").c_str()), 0);
  EXPECT_LT(VLIBCFileTouch(root.Path("/tmp/link").c_str()), 0);
  EXPECT_FALSE(root.Exists("/etc/victim"));
  ASSERT_EQ(mkfifo(root.Path("/tmp/fifo").c_str(), 0666), 0);
  // O_WRONLY|O_NONBLOCK on a FIFO without a reader fails at once (ENXIO).
  EXPECT_LT(VLIBCFileTouch(root.Path("/tmp/fifo").c_str()), 0);
}

TEST(Files, RenameAndRemove) {
  vt::TempRoot root;
  root.Write("/tmp/a", "x");
  EXPECT_EQ(VLIBCSysRename(root.Path("/tmp/a").c_str(), root.Path("/tmp/b").c_str()), 0);
  EXPECT_EQ(root.Read("/tmp/b"), "x");
  EXPECT_NE(VLIBCSysRename(root.Path("/tmp/a").c_str(), root.Path("/tmp/c").c_str()), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_RENAME);
  EXPECT_EQ(VLIBCSysRemove(root.Path("/tmp/b").c_str()), 0);
  EXPECT_FALSE(root.Exists("/tmp/b"));
  // Removing something absent counts as success, so callers need not check for it first.
  EXPECT_EQ(VLIBCSysRemove(root.Path("/tmp/b").c_str()), 0);  // already gone
  root.Write("/tmp/d/f", "x");
  // This failure is positive, unlike the negative ones elsewhere, so a test for less than zero
  // would miss it.
  EXPECT_GT(VLIBCSysRemove(root.Path("/tmp/d").c_str()), 0);  // not empty
}

TEST(Files, MkdirPModesParentsAndExisting) {
  vt::TempRoot root;
  mode_t old = umask(0);
  std::string p = root.Path("/tmp/x/y/z");
  // 16832 is 040700 in octal: the directory type bit plus mode 0700.
  EXPECT_EQ(VELKFSMkdirP(p.c_str(), 0, 1, -1, -1, 16832), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(VELKFSMkdirP(p.c_str(), 0, 1, -1, -1, 16832), 0);  // exists
  // This umask would cut a new directory to 0700, yet 0755 is expected: with -1 as mode the result
  // must not depend on the umask.
  umask(077);
  std::string q = root.Path("/tmp/q");
  EXPECT_EQ(VELKFSMkdirP(q.c_str(), 0, 1, -1, -1, -1), 0);
  umask(old);
  ASSERT_EQ(stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // With 0 as third argument a missing parent is an error instead of being created.
  EXPECT_LT(VELKFSMkdirP(root.Path("/tmp/no/parent").c_str(), 0, 0, -1, -1, -1), 0);
  root.Write("/tmp/file", "x");
  // An existing path is accepted only if it is a directory.
  EXPECT_LT(VELKFSMkdirP(root.Path("/tmp/file").c_str(), 0, 1, -1, -1, -1), 0);
  EXPECT_LT(VELKFSMkdirP(root.Path("/tmp/file/sub").c_str(), 0, 1, -1, -1, -1), 0);
}

}  // namespace
