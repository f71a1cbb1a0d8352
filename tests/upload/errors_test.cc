// Failures of the copies, provoked for real: a directory the process may
// not write (a child that gives up root), a missing directory, a read-only
// bind mount and a tiny tmpfs in a private mount namespace, RLIMIT_FSIZE,
// a stalled client. After every failure past the open the target is gone.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <random>

#include "support/faults.h"
#include "upload_support.h"

namespace {

using ut::Closing;
using ut::Field;
using ut::FileHead;
using ut::FilePart;

std::string Data(size_t n) {
  std::mt19937 rng(3);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

struct Case {
  const char* what;
  std::string copy;
  std::function<bool()> setup;  // runs in the child before the upload
  int code;
};

void RunCase(vt::TempRoot& root, const Case& c, const std::string& body, const std::string& dir,
             vt::ChildOptions o = {}) {
  const bool toDir = c.copy == "todir" || c.copy == "all";
  const std::string target = toDir ? dir : dir + "/target";
  o.env = ut::UploadEnv(body);
  if (o.stdin_pieces.empty()) o.stdin_pieces = {body};
  auto r = vt::RunChild(o, [&] {
    if (!c.setup()) return 100;
    ut::Outcome u = ut::ChildUpload(c.copy, target);
    struct stat st;
    bool left = toDir ? (!u.stored.empty() && lstat(u.stored.c_str(), &st) == 0)
                      : lstat(target.c_str(), &st) == 0;
    printf("%d %d %s", u.ret, u.code, left ? "left" : "gone");
    return 0;
  });
  ASSERT_NE(r.ret, 100) << c.what << ": set-up failed";
  int ret = 0, code = 0;
  char left[8] = {0};
  sscanf(r.out.c_str(), "%d %d %7s", &ret, &code, left);
  EXPECT_EQ(code, c.code) << c.what << " / " << c.copy << "\n" << r.LogText();
  EXPECT_LT(ret, 0) << c.what << " / " << c.copy;
  EXPECT_STREQ(left, "gone") << c.what << " / " << c.copy;
}

TEST(UploadErrors, DirectoryWithoutWritePermission) {
  vt::TempRoot root;
  // Nobody may write it: root drops to "nobody" in the child, others are
  // refused by the mode.
  root.Mkdir("/tmp/locked", 0555);
  const std::string dir = root.Path("/tmp/locked");
  const std::string body = FilePart("f", "a", "abc") + Closing();
  for (const char* copy : {"todir", "file", "notrunc", "all"})
    RunCase(root, {"no write permission", copy, vt::DropRoot, -1}, body, dir);
}

TEST(UploadErrors, MissingDirectory) {
  vt::TempRoot root;
  const std::string dir = root.Path("/tmp/absent");
  const std::string body = FilePart("f", "a", "abc") + Closing();
  RunCase(root, {"missing directory", "todir", [] { return true; }, -4}, body, dir);
  RunCase(root, {"missing directory", "all", [] { return true; }, -4}, body, dir);
}

TEST(UploadErrors, ReadOnlyFileSystem) {
  if (!vt::CanMount()) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  vt::TempRoot root;
  root.Mkdir("/tmp/ro", 0777);
  const std::string dir = root.Path("/tmp/ro");
  auto readOnly = [dir] {
    return vt::PrivateMounts() && mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  };
  const std::string body = FilePart("f", "a", "abc") + Closing();
  for (const char* copy : {"todir", "file", "notrunc", "all"})
    RunCase(root, {"read-only file system", copy, readOnly, -3}, body, dir);
}

TEST(UploadErrors, FullDisk) {
  if (!vt::CanMount()) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  vt::TempRoot root;
  root.Mkdir("/tmp/small", 0777);
  const std::string dir = root.Path("/tmp/small");
  auto tiny = [dir] {
    return vt::PrivateMounts() &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0777") == 0;
  };
  const std::string body = FilePart("f", "a", Data(400000)) + Closing();
  // notrunc: its raw phase writes most of the data; all: the scanning copy.
  for (const char* copy : {"file", "notrunc", "all", "todir"})
    RunCase(root, {"full disk", copy, tiny, -2}, body, dir);
}

TEST(UploadErrors, FileSizeLimit) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  auto limit = [] {
    // The default action of SIGXFSZ ends the process; a program that wants
    // the code ignores it, as this one does.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100000, 100000};
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
  };
  const std::string big = FilePart("f", "a", Data(400000)) + Closing();
  RunCase(root, {"file size limit", "file", limit, -15}, big, dir);
  RunCase(root, {"file size limit", "all", limit, -15}, big, dir);
  // The raw phase of the no-truncate copy reports EFBIG as -9.
  RunCase(root, {"file size limit (raw phase)", "notrunc", limit, -9}, big, dir);
}

TEST(UploadErrors, StalledClientTimesOut) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  // The client stops within the part that both copies read raw.
  const std::string body = FilePart("f", "a", Data(300000)) + Closing();
  vt::ChildOptions o;
  o.env = {{"VELKCGI_UPLOAD_WAIT", "1"}, {"VELKCGI_UPLOAD_DRAIN_WAIT", "1"}};
  o.stdin_pieces = {body.substr(0, 50000)};
  o.close_stdin = false;
  auto extra = o.env;
  for (const char* copy : {"file", "notrunc"}) {
    vt::ChildOptions oc = o;
    oc.env = ut::UploadEnv(body);
    for (auto& e : extra) oc.env.push_back(e);
    const std::string target = dir + "/target";
    auto r = vt::RunChild(oc, [&] {
      ut::Outcome u = ut::ChildUpload(copy, target);
      struct stat st;
      printf("%d %s", u.code, lstat(target.c_str(), &st) == 0 ? "left" : "gone");
      return 0;
    });
    EXPECT_EQ(r.out, "-7 gone") << copy << r.LogText();
    EXPECT_TRUE(r.Logged("NO data within 1 seconds")) << copy << r.LogText();
  }
}

// A link planted at the target or as the slice file is never followed: the
// file it points to stays as it was.
TEST(UploadErrors, SymbolicLinksAreNeverFollowed) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string victim = root.Path("/etc/victim");
  const std::string body = FilePart("f", "a", "evil") + Closing();
  for (const char* copy : {"file", "notrunc"}) {
    vt::WriteFile(victim, "precious");
    const std::string target = dir + "/target";
    unlink(target.c_str());
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    auto o = ut::RunUpload(copy, target, body);
    EXPECT_EQ(o.ret, 1) << copy;
    EXPECT_EQ(vt::ReadFile(victim), "precious") << copy;
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << copy;
    EXPECT_EQ(vt::ReadFile(target), "evil") << copy;
  }
  const std::string slice = dir + "/slice";
  for (const char* copy : {"file", "notrunc", "all"}) {
    vt::WriteFile(victim, "precious");
    unlink(slice.c_str());
    ASSERT_EQ(symlink(victim.c_str(), slice.c_str()), 0);
    auto o = ut::RunUpload(copy, std::string(copy) == "all" ? dir : dir + "/target", body,
                           {{"HTTP_X_TYPE_NAME", "SLICEUPLOAD"}, {"VELK_SLICE_TMP_FILE", slice}});
    EXPECT_LT(o.ret, 0) << copy;
    EXPECT_EQ(o.code, -9) << copy;
    EXPECT_EQ(vt::ReadFile(victim), "precious") << copy;
  }
}

}  // namespace
