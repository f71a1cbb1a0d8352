// VelkCgiChangeAuthorizeTime: the five-field form "a:b:c:t1:t2", checked
// whole before anything is replaced, under the store's lock file and through
// a temporary file of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "maint/maint_internal.h"
#include "maint_fixture.h"
#include "support/child.h"
#include "support/wait.h"
#include "velkcgi/platform/vlibc.h"

namespace {

TEST(MaintTimeShift, LineTable) {
  struct Row {
    const char* in;
    long amount;
    const char* out;  // nullptr: not in the form
  } rows[] = {
      {"alice:10.0.0.1:AbC:1000:2000", 60, "alice:10.0.0.1:AbC:1060:2060"},
      {"alice:10.0.0.1:AbC:1000:2000", -1000, "alice:10.0.0.1:AbC:0:1000"},
      {"a::c:5:-5", 5, "a::c:10:0"},  // empty fields are kept, not skipped
      {"::::", 1, nullptr},
      {":a:b:1:2", 1, ":a:b:2:3"},  // so is a leading empty one
      {"a:b:c:+7:0", 1, "a:b:c:8:1"},
      {"a:b:c:1", 1, nullptr},
      {"a:b:c:1:2:3", 1, nullptr},
      {"a:b:c:x:2", 1, nullptr},
      {"a:b:c:1:2x", 1, nullptr},
      {"a:b:c: 1:2", 1, nullptr},
      {"a:b:c::2", 1, nullptr},
      {"a:b:c:1:2\r", 1, nullptr},
      {"a:b:c:9223372036854775807:0", 1, nullptr},  // the sum does not fit
      {"a:b:c:99999999999999999999:0", 0, nullptr},
      {"a,b,c,1,2", 1, nullptr},
      {"{\"host\":\"a\",\"name\":\"b\",\"id\":\"c\",\"pos\":\"1\"}", 1, nullptr},
  };
  for (const Row& r : rows) {
    std::string out;
    bool ok = velk::ShiftFiveFieldLine(r.in, r.amount, &out);
    EXPECT_EQ(ok, r.out != nullptr) << "line: " << r.in;
    if (ok && r.out != nullptr) {
      EXPECT_EQ(out, r.out) << "line: " << r.in;
    }
  }
}

TEST(MaintTimeShift, RepeatsOnItsOwnOutput) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  const std::string original = "alice:10.0.0.1:AbC:1000:2000\n\nbob:::5:6\n";
  vt::WriteFile(s.SessFile(), original, 0644);
  ASSERT_EQ(VelkCgiChangeAuthorizeTime(&s.ctx, 3600), 1);
  EXPECT_EQ(s.Content(), "alice:10.0.0.1:AbC:4600:5600\nbob:::3605:3606\n");
  ASSERT_EQ(VelkCgiChangeAuthorizeTime(&s.ctx, -3600), 1);
  EXPECT_EQ(s.Content(), "alice:10.0.0.1:AbC:1000:2000\nbob:::5:6\n");
  struct stat st;
  ASSERT_EQ(stat(s.SessFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MaintTimeShift, StoreOfRecordsIsAFormatErrorAndStaysWhole) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  s.Lines({mt::Record("alice", "AbC1"), mt::Record("bob", "XyZ2")});
  const std::string before = s.Content();
  const ino_t inode = s.Inode();
  EXPECT_EQ(VelkCgiChangeAuthorizeTime(&s.ctx, 60), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_FORMAT);
  EXPECT_EQ(s.Content(), before);
  EXPECT_EQ(s.Inode(), inode);
  bool logged = false;
  for (const auto& l : s.root.Log())
    logged |= l.find("current.users format error") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(MaintTimeShift, OneBadLineLeavesEveryLineAsItWas) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  const std::string original = "a:b:c:1:2\nd:e:f:3:4\nnot a line\n";
  vt::WriteFile(s.SessFile(), original, 0600);
  EXPECT_EQ(VelkCgiChangeAuthorizeTime(&s.ctx, 10), 0);
  EXPECT_EQ(s.Content(), original);
  // Nothing of its own is left behind.
  EXPECT_EQ(vt::Sh("ls -a " + s.root.Path("/usr/velk/etc/private/session") + " | grep -q shift"),
            1);
}

TEST(MaintTimeShift, EmptyStoreStaysEmptyAndMissingStoreFails) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(VelkCgiChangeAuthorizeTime(&s.ctx, 10), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  vt::WriteFile(s.SessFile(), "", 0644);
  EXPECT_EQ(VelkCgiChangeAuthorizeTime(&s.ctx, 10), 1);
  EXPECT_EQ(s.Content(), "");
  EXPECT_EQ(VelkCgiChangeAuthorizeTime(nullptr, 10), 0);
}

// The shift waits for the store's lock file and never writes the store's
// shared temporary file, which belongs to the lock's holder.
TEST(MaintTimeShift, WaitsForTheStoreLockAndLeavesTheSharedTemporaryFile) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  vt::WriteFile(s.SessFile(), "a:b:c:1:2\n", 0600);
  vt::WriteFile(s.ctx.szTmpFile, "a sweep's half-written store\n", 0600);
  int lock = VelkCgiBeginCriticalSection(s.ctx.szLockFile, 0);
  ASSERT_GE(lock, 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(lock);  // the lock belongs to the parent's open file
    _exit(VelkCgiChangeAuthorizeTime(&s.ctx, 1) == 1 ? 0 : 1);
  }
  EXPECT_TRUE(vt::WaitUntil([&] { return vt::WaitsForLock(pid, s.ctx.szLockFile); }))
      << "the shift did not come to wait for the store's lock";
  EXPECT_EQ(s.Content(), "a:b:c:1:2\n");  // still waiting for the lock
  VelkCgiEndCriticalSection(lock);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(s.Content(), "a:b:c:2:3\n");
  EXPECT_EQ(vt::ReadFile(s.ctx.szTmpFile), "a sweep's half-written store\n");
}

// A shift killed half way through its temporary file (here by SIGXFSZ, which
// ends the process at once, like SIGKILL, at a known point) leaves the store
// as it was; the next shift replaces what the killed one left and, once done,
// leaves nothing of either beside the store.
TEST(MaintTimeShift, WhatAKilledShiftLeftGoesWithTheNextShift) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  std::string original;
  for (int i = 0; i < 8000; ++i)
    original += "user" + std::to_string(i) + ":10.0.0.1:AbC:1000:2000\n";
  vt::WriteFile(s.SessFile(), original, 0600);
  const std::string dir = s.root.Path("/usr/velk/etc/private/session");
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit core = {0, 0}, size = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_CORE, &core);
    setrlimit(RLIMIT_FSIZE, &size);
    signal(SIGXFSZ, SIG_DFL);
    VelkCgiChangeAuthorizeTime(&s.ctx, 60);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
      << "the shift was not ended half way (status " << status << ")";
  EXPECT_EQ(s.Content(), original);
  ASSERT_EQ(vt::Sh("ls -a " + dir + " | grep -q '^current.users.tmp.'"), 0)
      << "the killed shift left no temporary file: nothing to check";

  ASSERT_EQ(VelkCgiChangeAuthorizeTime(&s.ctx, 60), 1);
  EXPECT_EQ(s.Content().substr(0, 30), "user0:10.0.0.1:AbC:1060:2060\nu");
  EXPECT_EQ(vt::Sh("ls -a " + dir + " | grep '^current.users.tmp'"), 1)
      << "a temporary file is left beside the store";
}

// Shifts running beside removals on a store of records: every removal still
// leaves every session it does not remove.
TEST(MaintTimeShift, ConcurrentShiftLosesNoSession) {
  mt::Store s;
  ASSERT_TRUE(s.ok);
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    std::string id = "Sess" + std::to_string(i);
    lines.push_back(mt::Record("user" + std::to_string(i), id));
    s.Touch(id);
  }
  s.Lines(lines);
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    pid_t p = fork();
    if (p == 0) {
      int ok = VelkCgiRemoveSessionByIndex(&s.ctx, 1, ("user" + std::to_string(i)).c_str());
      _exit(ok == 1 ? 0 : 1);
    }
    kids.push_back(p);
    p = fork();
    if (p == 0) {
      for (int k = 0; k < 5; ++k) VelkCgiChangeAuthorizeTime(&s.ctx, 1);
      _exit(0);
    }
    kids.push_back(p);
  }
  for (pid_t p : kids) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string expected;
  for (int i = 6; i < 12; ++i) expected += lines[i] + "\n";
  EXPECT_EQ(s.Content(), expected);
}

}  // namespace
