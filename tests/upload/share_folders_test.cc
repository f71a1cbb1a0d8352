// Uploads into folders their uploaders can write, as such an uploader
// would attack them: a folder of the target path replaced by a symbolic
// link before the copy or while it runs, a name replaced under the copy,
// the copy killed half-way.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "support/wait.h"
#include "upload/target_file.h"
#include "upload_support.h"

namespace {

using ut::Closing;
using ut::FileHead;

std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        out[e->d_name] = vt::ReadFile(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

// Whether this process holds a file below folder open.
bool HoldsFileIn(const std::string& folder) {
  bool found = false;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[PATH_MAX];
      ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      if (std::string(link, static_cast<size_t>(n)).rfind(folder + "/", 0) == 0) found = true;
    }
    closedir(d);
  }
  return found;
}

// In a child: the client. It sends the first piece of the body on this
// process's standard input, waits until the copy has read it and holds its
// file in folder open, then does what the row says (the rest of the body
// never comes).
enum class Ending { kClientGone, kTerminated, kKilled };

class Client {
 public:
  Client(const std::string& first, const std::string& folder, std::function<void()> swap,
         Ending ending) {
    int p[2];
    if (pipe(p) != 0) return;
    dup2(p[0], 0);
    close(p[0]);
    const pid_t main = static_cast<pid_t>(syscall(SYS_gettid));
    thread_ = std::thread([=] {
      velk::WriteAll(p[1], first.data(), first.size());
      vt::WaitUntil([&] {
        int queued = 0;
        return ioctl(0, FIONREAD, &queued) == 0 && queued == 0 && HoldsFileIn(folder);
      });
      if (swap) swap();
      switch (ending) {
        case Ending::kClientGone:
          break;
        case Ending::kTerminated:  // what a web server sends when its client went away
          syscall(SYS_tgkill, getpid(), main, SIGTERM);
          break;
        case Ending::kKilled:
          kill(getpid(), SIGKILL);
          break;
      }
      close(p[1]);
    });
  }
  ~Client() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A share its uploader can write, a sub-folder in it, and a folder outside
// with root's files in it.
struct Share {
  vt::TempRoot root;
  std::string share = root.Path("/tmp/share");
  std::string sub = share + "/sub";
  std::string outside = root.Path("/etc/private");
  Share() {
    root.Mkdir("/tmp/share", 0777);
    root.Mkdir("/tmp/share/sub", 0777);
    root.Mkdir("/etc/private", 0755);
    root.Write("/etc/private/t", "precious\n", 0644);
    root.Write("/etc/private/part", "precious\n", 0644);
    // The uploader whose bandwidth limit the paced copy applies.
    root.Write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1001:100::/home/alice:/bin/sh\n");
  }
  // The uploader's move: its folder becomes a link to the one outside.
  void SwapSubForLink() const {
    rename(sub.c_str(), (share + ".moved").c_str());
    symlink(outside.c_str(), sub.c_str());
  }
  // Outside holds root's files as they were, and nothing else: also no
  // file at the name the old temporary names gave the first upload of a
  // process with this pid.
  void ExpectOutsideUntouched(pid_t pid, const std::string& what) const {
    const std::string predicted = "upload_tmp." + std::to_string(pid) + "0";
    EXPECT_EQ(Contents(outside),
              (std::map<std::string, std::string>{
                  {"part", "precious\n"}, {"t", "precious\n"}, {predicted, "precious\n"}}))
        << what;
  }
};

struct CopyRow {
  // ut::ChildUpload's copy, "slice" (VelkCgiLoadUploadFile on a slice) or
  // "bw" (VelkCgiLoadUploadFileBW)
  const char* copy;
  bool slice() const { return strcmp(copy, "slice") == 0; }
};
const CopyRow kCopies[] = {{"file"}, {"notrunc"}, {"todir"}, {"all"}, {"slice"}, {"bw"}};

// In the child: the upload of the request on standard input by the row's
// copy; the copy's result.
int ChildCopy(const CopyRow& row, const std::string& target) {
  if (strcmp(row.copy, "bw") != 0)
    return ut::ChildUpload(row.slice() ? "file" : row.copy, target).ret;
  CgiContext ctx = {};
  UploadStatus st;
  char b[256] = {0}, n[64] = {0}, f[491] = {0};
  int r = VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f);
  return r == 1 ? VelkCgiLoadUploadFileBW(&ctx, target.c_str(), nullptr, &st, b, n, f, "alice") : r;
}

ut::Env RowEnv(const CopyRow& row, const Share& s, const std::string& body) {
  ut::Env env = ut::UploadEnv(body);
  if (row.slice()) {
    env.push_back({"HTTP_X_TYPE_NAME", "SLICEUPLOAD"});
    env.push_back({"VELK_SLICE_TMP_FILE", s.sub + "/part"});
  }
  return env;
}

std::string RowTarget(const CopyRow& row, const Share& s) {
  const std::string c = row.copy;
  return c == "todir" || c == "all" ? s.sub : s.sub + "/t";
}

// In the child: a file at the name the old temporary names predicted.
void PlantPredictedName(const Share& s) {
  vt::WriteFile(s.outside + "/upload_tmp." + std::to_string(getpid()) + "0", "precious\n");
}

TEST(UploadShareFolders, LinkedFolderBeforeTheOpenTouchesNothingOutside) {
  const std::string body = ut::FilePart("f", "a.txt", "the client's bytes\n") + Closing();
  for (const CopyRow& row : kCopies) {
    Share s;
    vt::WriteFile(s.sub + "/part", "12345");
    s.SwapSubForLink();
    pid_t pid = -1;
    vt::ChildOptions o;
    o.env = RowEnv(row, s, body);
    o.stdin_pieces = {body};
    o.on_start = [&](pid_t p) { pid = p; };
    auto r = vt::RunChild(o, [&] {
      PlantPredictedName(s);
      return ChildCopy(row, RowTarget(row, s));
    });
    EXPECT_TRUE(r.returned) << row.copy << r.LogText();
    EXPECT_NE(r.ret, 1) << row.copy;
    s.ExpectOutsideUntouched(pid, row.copy);
  }
}

// The uploader gives the slice file of its share a second name for a file
// of root's outside (a hard link: where the system allows linking files
// one does not own, or the share and the file on one file system). Every
// copy that appends a piece must refuse it rather than append the client's
// bytes to that file.
TEST(UploadShareFolders, SliceFileHardLinkedToAFileOutsideReceivesNothing) {
  const std::string body = ut::FilePart("f", "a.txt", "the client's bytes\n") + Closing();
  for (const CopyRow& row :
       {CopyRow{"file"}, CopyRow{"notrunc"}, CopyRow{"todir"}, CopyRow{"all"}, CopyRow{"bw"}}) {
    Share s;
    ASSERT_EQ(link((s.outside + "/part").c_str(), (s.sub + "/part").c_str()), 0) << strerror(errno);
    vt::ChildOptions o;
    o.env = RowEnv(CopyRow{"slice"}, s, body);
    o.stdin_pieces = {body};
    auto r = vt::RunChild(o, [&] { return ChildCopy(row, RowTarget(row, s)); });
    EXPECT_TRUE(r.returned) << row.copy << r.LogText();
    EXPECT_NE(r.ret, 1) << row.copy;
    EXPECT_EQ(vt::ReadFile(s.outside + "/part"), "precious\n") << row.copy;
  }
}

// With a transfer routine of the caller's the copy opens no file itself,
// but it removes the target's old name before and after a failure: only
// from the target's own folder.
int TransferNothing() { return 0; }

TEST(UploadShareFolders, TransferRoutineRemovesNothingThroughALinkedFolder) {
  Share s;
  s.SwapSubForLink();
  const std::string body = ut::FilePart("f", "a.txt", "abc") + Closing();
  pid_t pid = -1;
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.stdin_pieces = {body};
  o.on_start = [&](pid_t p) { pid = p; };
  auto r = vt::RunChild(o, [&] {
    PlantPredictedName(s);
    CgiContext ctx = {};
    UploadStatus st;
    char b[256] = {0}, n[64] = {0}, f[491] = {0};
    if (VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f) != 1)
      return 0;
    // The routine moves nothing: the upload ends incomplete.
    VelkCgiLoadUploadFileNoTruncate(&ctx, (s.sub + "/t").c_str(), nullptr, &st, nullptr, b, n, f,
                                    nullptr, TransferNothing);
    return st.code;
  });
  EXPECT_EQ(r.ret, -5) << r.LogText();
  s.ExpectOutsideUntouched(pid, "transfer");
}

TEST(UploadShareFolders, FolderSwappedDuringTheUploadTouchesNothingOutside) {
  const std::string data(200000, 'x');
  const std::string body = FileHead("f", "a.txt") + data + "\r\n" + Closing();
  const std::string first = FileHead("f", "a.txt") + data.substr(0, 1000);
  for (const CopyRow& row : kCopies) {
    for (Ending ending : {Ending::kClientGone, Ending::kTerminated}) {
      const std::string what =
          std::string(row.copy) + (ending == Ending::kClientGone ? " / client gone" : " / SIGTERM");
      Share s;
      if (row.slice()) vt::WriteFile(s.sub + "/part", "12345");
      pid_t pid = -1;
      vt::ChildOptions o;
      o.env = RowEnv(row, s, body);
      o.on_start = [&](pid_t p) { pid = p; };
      auto r = vt::RunChild(o, [&] {
        PlantPredictedName(s);
        Client client(
            first, s.sub, [&] { s.SwapSubForLink(); }, ending);
        return ChildCopy(row, RowTarget(row, s));
      });
      EXPECT_FALSE(r.timed_out) << what;
      if (r.returned) {
        EXPECT_NE(r.ret, 1) << what << r.LogText();
      }
      s.ExpectOutsideUntouched(pid, what);
      // What the copy made (or, for a slice, the pieces it appended to) is
      // gone from the folder it was made in.
      EXPECT_EQ(Contents(s.share + ".moved"), (std::map<std::string, std::string>{})) << what;
    }
  }
}

// The whole-body upload removes the files it stored when a later part
// fails: from the folder it stored them in, not from what the path names
// by then.
TEST(UploadShareFolders, WholeBodyUploadRemovesEarlierFilesFromTheirFolder) {
  Share s;
  const std::string data(200000, 'y');
  const std::string body = ut::FilePart("f", "a.txt", "first file\n") + FileHead("g", "b.txt") +
                           data + "\r\n" + Closing();
  const std::string first =
      ut::FilePart("f", "a.txt", "first file\n") + FileHead("g", "b.txt") + data.substr(0, 1000);
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  auto r = vt::RunChild(o, [&] {
    // The uploader sees the first file's name in its folder and puts a
    // file of root's under that name outside.
    auto swap = [&] {
      // The copy may hold the first file before its name is made: wait
      // until it is there, so the uploader sees it.
      ASSERT_TRUE(vt::WaitUntil([&] { return !Contents(s.sub).empty(); }));
      for (const auto& [name, content] : Contents(s.sub))
        vt::WriteFile(s.outside + "/" + name, "precious\n");
      s.SwapSubForLink();
    };
    Client client(first, s.sub, swap, Ending::kClientGone);
    return ut::ChildUpload("all", s.sub).ret;
  });
  EXPECT_TRUE(r.returned) << r.LogText();
  EXPECT_NE(r.ret, 1);
  auto outside = Contents(s.outside);
  EXPECT_EQ(outside.size(), 3u);
  for (const auto& [name, content] : outside) EXPECT_EQ(content, "precious\n") << name;
  EXPECT_EQ(Contents(s.share + ".moved"), (std::map<std::string, std::string>{}));
}

TEST(UploadShareFolders, KilledUploadLeavesNoFile) {
  const std::string data(300000, 'k');
  const std::string body = FileHead("f", "a.txt") + data + "\r\n" + Closing();
  const std::string first = FileHead("f", "a.txt") + data.substr(0, 250000);
  for (const CopyRow& row : kCopies) {
    if (row.slice()) continue;  // a slice file is the client's, kept between pieces
    Share s;
    vt::ChildOptions o;
    o.env = RowEnv(row, s, body);
    auto r = vt::RunChild(o, [&] {
      Client client(first, s.sub, nullptr, Ending::kKilled);
      return ChildCopy(row, RowTarget(row, s));
    });
    EXPECT_EQ(r.signal, SIGKILL) << row.copy << r.LogText();
    EXPECT_EQ(Contents(s.sub), (std::map<std::string, std::string>{})) << row.copy;
  }
}

// A name replaced under the copy (by the folder's other writers) is not
// the copy's to remove when it fails.
TEST(UploadShareFolders, FailedCopyLeavesANameThatNoLongerNamesItsFile) {
  Share s;
  const std::string slice = s.sub + "/part";
  vt::WriteFile(slice, "12345");
  {
    velk::upload::TargetFile target(slice);
    ASSERT_GE(target.Open(true), 0);
    vt::WriteFile(s.sub + "/other", "someone else's\n");
    ASSERT_EQ(rename((s.sub + "/other").c_str(), slice.c_str()), 0);
  }  // fails: never kept
  EXPECT_EQ(vt::ReadFile(slice), "someone else's\n");
}

// Where the file system has no unnamed files: a random name of the copy's
// own until the file is complete, removed when the copy fails, left when
// it no longer names the copy's file; what a killed copy left there a day
// ago goes with the next copy into the folder.
TEST(UploadShareFolders, NamedTemporaryWhereNoUnnamedFiles) {
  using velk::upload::NewFile;
  using velk::upload::TargetFile;
  Share s;
  const std::string target = s.sub + "/t";
  vt::WriteFile(target, "old\n");
  const std::string killed = s.sub + "/upload_tmp.0123456789abcdef";
  vt::WriteFile(killed, "half of a file");
  const struct timespec dayAgo[2] = {{time(nullptr) - 25 * 3600, 0},
                                     {time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, killed.c_str(), dayAgo, 0), 0);
  UploadStatus st = {};
  st.code = 1;
  {
    TargetFile t(target, NewFile::kNamedOnly);
    ASSERT_GE(t.Open(false), 0);
    auto during = Contents(s.sub);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during.begin()->first.rfind("upload_tmp.", 0), 0u);
    ASSERT_TRUE(velk::WriteAll(t.fd(), "new\n", 4));
    ASSERT_TRUE(t.Commit(&st));
    t.Keep();
  }
  EXPECT_EQ(Contents(s.sub), (std::map<std::string, std::string>{{"t", "new\n"}}));
  std::string temp;
  {
    TargetFile t(target, NewFile::kNamedOnly);
    ASSERT_GE(t.Open(false), 0);
    for (const auto& [name, content] : Contents(s.sub)) temp = name;
  }
  EXPECT_EQ(Contents(s.sub), (std::map<std::string, std::string>{})) << temp;
  {
    TargetFile t(target, NewFile::kNamedOnly);
    ASSERT_GE(t.Open(false), 0);
    for (const auto& [name, content] : Contents(s.sub)) temp = name;
    s.root.ClearLog();
    vt::WriteFile(s.sub + "/other", "someone else's\n");
    ASSERT_EQ(rename((s.sub + "/other").c_str(), (s.sub + "/" + temp).c_str()), 0);
  }
  EXPECT_EQ(Contents(s.sub), (std::map<std::string, std::string>{{temp, "someone else's\n"}}));
  bool logged = false;
  for (const auto& line : s.root.Log())
    logged |= line.find("no longer the file") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(UploadShareFolders, FolderOpensOnlyWithoutLinks) {
  Share s;
  vt::MkdirP(s.sub + "/deep");
  vt::WriteFile(s.share + "/file", "x");
  ASSERT_EQ(symlink(s.sub.c_str(), (s.share + "/link").c_str()), 0);
  struct Row {
    std::string path;
    int err;  // 0: opens the folder itself
  };
  const Row rows[] = {
      {s.sub + "/deep", 0},           {s.sub + "/deep/", 0},
      {s.share + "/./sub/../sub", 0}, {"/", 0},
      {s.share + "/link", ELOOP},     {s.share + "/link/deep", ELOOP},
      {s.share + "/missing", ENOENT}, {s.share + "/file/x", ENOTDIR},
  };
  for (bool walk : {false, true}) {
    for (const Row& row : rows) {
      const std::string what = row.path + (walk ? " (walk)" : "");
      errno = 0;
      velk::UniqueFd fd(velk::upload::OpenFolderNoLinks(row.path.c_str(), walk));
      if (row.err != 0) {
        EXPECT_FALSE(fd.valid()) << what;
        EXPECT_EQ(errno, row.err) << what;
        continue;
      }
      ASSERT_TRUE(fd.valid()) << what << ": " << strerror(errno);
      struct stat a, b;
      ASSERT_EQ(fstat(fd.get(), &a), 0);
      ASSERT_EQ(stat(row.path.c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino) << what;
    }
  }
}

}  // namespace
