// What a stored upload leaves on the disk: the mode the process's umask
// gives it, nothing after a failure or a hang-up, no stale temporaries of
// earlier uploads, no write into a slice file that is not this user's, and
// the final size and name synced before success is reported. Also the
// exported functions under an exhausted address space, driven from C.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "upload_support.h"

namespace {

using ut::Closing;
using ut::Field;
using ut::FilePart;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Where each copy stores: the target path, or (todir, all) the directory.
std::string TargetFor(const std::string& copy, const std::string& dir) {
  return copy == "file" || copy == "notrunc" ? dir + "/stored" : dir;
}

// ---- mode -------------------------------------------------------------------

TEST(StoredFiles, ModeIsTheUmasksAndTheUmaskStays) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string body = Field("a", "1") + FilePart("f", "a.bin", "data") + Closing();
  for (const char* copy : {"file", "notrunc", "todir", "all"}) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
      vt::ChildOptions o;
      o.env = ut::UploadEnv(body);
      o.stdin_pieces = {body};
      auto r = vt::RunChild(o, [&] {
        umask(mask);
        ut::Outcome u = ut::ChildUpload(copy, TargetFor(copy, dir));
        struct stat st;
        if (u.ret != 1 || stat(u.stored.c_str(), &st) != 0) return 1;
        unlink(u.stored.c_str());
        mode_t now = umask(0);
        printf("%o %o", static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(now));
        return 0;
      });
      char want[32];
      snprintf(want, sizeof want, "%o %o", static_cast<unsigned>(0666 & ~mask),
               static_cast<unsigned>(mask));
      EXPECT_EQ(r.out, want) << copy << " umask " << std::oct << mask << "\n" << r.LogText();
    }
  }
}

// ---- a hang-up in the middle -------------------------------------------------

// The web server ends a CGI process whose client went away (SIGTERM; a
// hang-up or a broken pipe likewise): the partial file goes with it, and
// the process still ends by that signal.
TEST(StoredFiles, HangUpRemovesThePartialFile) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string data(400000, 'h');
  const std::string body = FilePart("f", "a.bin", data) + Closing();
  for (const char* copy : {"file", "notrunc", "todir", "all"}) {
    for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) {
      vt::ChildOptions o;
      o.env = ut::UploadEnv(body);
      o.env.push_back({"VELKCGI_UPLOAD_WAIT", "20"});
      o.stdin_pieces = {body.substr(0, 300000)};
      o.close_stdin = false;  // the rest never comes
      o.timeout_ms = 30000;
      auto r = vt::RunChild(o, [&] {
        const pid_t self = getpid();
        if (fork() == 0) {
          // Once the copy has stored what came, end it as the server would.
          usleep(400 * 1000);
          kill(self, sig);
          _exit(0);
        }
        ut::Outcome u = ut::ChildUpload(copy, TargetFor(copy, dir));
        printf("%d %d", u.ret, u.code);
        return 0;
      });
      EXPECT_EQ(r.signal, sig) << copy << " " << sig << " " << r.out << "\n" << r.LogText();
      EXPECT_EQ(Names(dir), std::set<std::string>{}) << copy << " " << sig;
    }
  }
}

// ---- stale temporaries --------------------------------------------------------

void Age(const std::string& path, int hours) {
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = time(nullptr) - hours * 3600;
  t[0].tv_nsec = t[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// A copy killed without warning (SIGKILL, a power cut) leaves its
// temporary file; the loaders remove those of their own pattern that are
// older than the limit, and nothing else.
TEST(StoredFiles, LoadersRemoveStaleTemporaries) {
  const bool root_user = geteuid() == 0;
  struct Row {
    const char* setting;  // upload_tmp_max_hours in velkinfo.conf (nullptr: none)
    const char* copy;
    std::set<std::string> left;  // besides the new upload
  };
  const std::set<std::string> all = {"upload_tmp.old",  "upload_tmp.recent", "other.old",
                                     "upload_tmp.link", "upload_tmp.dir",    "upload_tmp.theirs"};
  const Row rows[] = {
      {nullptr,
       "todir",
       {"upload_tmp.recent", "other.old", "upload_tmp.link", "upload_tmp.dir",
        "upload_tmp.theirs"}},
      {nullptr,
       "all",
       {"upload_tmp.recent", "other.old", "upload_tmp.link", "upload_tmp.dir",
        "upload_tmp.theirs"}},
      {"1", "todir", {"other.old", "upload_tmp.link", "upload_tmp.dir", "upload_tmp.theirs"}},
      {"0", "todir", all},
      {"soon",
       "todir",
       {"upload_tmp.recent", "other.old", "upload_tmp.link", "upload_tmp.dir",
        "upload_tmp.theirs"}},
  };
  for (const Row& row : rows) {
    vt::TempRoot root;
    root.Mkdir("/tmp/up", 0777);
    const std::string dir = root.Path("/tmp/up");
    if (row.setting != nullptr)
      root.Write("/etc/velkinfo.conf",
                 std::string("upload_tmp_max_hours=\"") + row.setting + "\"\n");
    root.Write("/tmp/outside", "keep me");
    vt::WriteFile(dir + "/upload_tmp.old", "old");
    vt::WriteFile(dir + "/upload_tmp.recent", "recent");
    vt::WriteFile(dir + "/other.old", "other");
    vt::WriteFile(dir + "/upload_tmp.theirs", "theirs");
    ASSERT_EQ(symlink(root.Path("/tmp/outside").c_str(), (dir + "/upload_tmp.link").c_str()), 0);
    vt::MkdirP(dir + "/upload_tmp.dir");
    for (const char* name :
         {"upload_tmp.old", "other.old", "upload_tmp.link", "upload_tmp.dir", "upload_tmp.theirs"})
      Age(dir + "/" + name, 25);
    Age(dir + "/upload_tmp.recent", 2);
    Age(root.Path("/tmp/outside"), 25);
    // Another user's file is theirs to keep; without root it is this
    // user's, and the row's expectation changes with it.
    std::set<std::string> left = row.left;
    if (root_user) {
      ASSERT_EQ(lchown((dir + "/upload_tmp.theirs").c_str(), 4321, 4321), 0);
    } else if (row.setting == nullptr || std::string(row.setting) != "0") {
      left.erase("upload_tmp.theirs");
    }
    const std::string body = FilePart("f", "a.bin", "new") + Closing();
    auto o = ut::RunUpload(row.copy, dir, body);
    ASSERT_EQ(o.ret, 1) << row.copy;
    std::set<std::string> names = Names(dir);
    names.erase(o.stored.substr(dir.size() + 1));
    EXPECT_EQ(names, left) << (row.setting ? row.setting : "-") << " " << row.copy;
    EXPECT_EQ(root.Read("/tmp/outside"), "keep me");
  }
}

// ---- slice files --------------------------------------------------------------

// A slice name that is not a regular file of this user (another user's
// file, a FIFO, a directory, a device) gets nothing appended, and is left
// where it is.
TEST(StoredFiles, SliceOnlyIntoThisUsersRegularFile) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string slice = dir + "/slice";
  const std::string body = FilePart("f", "a", "evil") + Closing();
  struct Row {
    const char* kind;
    bool needs_root;
  };
  for (const Row& row : {Row{"theirs", true}, Row{"fifo", false}, Row{"dir", false}}) {
    if (row.needs_root && geteuid() != 0) continue;  // no other user's file without root
    for (const char* copy : {"file", "notrunc", "all"}) {
      vt::Sh("rm -rf '" + slice + "'");
      const std::string kind = row.kind;
      if (kind == "theirs") {
        vt::WriteFile(slice, "theirs");
        ASSERT_EQ(chown(slice.c_str(), 4321, 4321), 0);
      } else if (kind == "fifo") {
        ASSERT_EQ(mkfifo(slice.c_str(), 0666), 0);
      } else {
        vt::MkdirP(slice);
      }
      auto o = ut::RunUpload(copy, std::string(copy) == "all" ? dir : dir + "/target", body,
                             {{"HTTP_X_TYPE_NAME", "SLICEUPLOAD"}, {"VELK_SLICE_TMP_FILE", slice}});
      EXPECT_LT(o.ret, 0) << kind << " " << copy;
      struct stat st;
      ASSERT_EQ(lstat(slice.c_str(), &st), 0) << kind << " " << copy << ": removed";
      if (kind == "theirs") {
        EXPECT_EQ(vt::ReadFile(slice), "theirs") << copy;
        EXPECT_EQ(st.st_uid, 4321u);
      }
    }
  }
  vt::Sh("rm -rf '" + slice + "'");
}

// ---- durability ---------------------------------------------------------------

// The system calls on the stored file and its directory, in order, from a
// trace of the C probe: "ftruncate", "fsync file", "fsync dir".
std::vector<std::string> SyncTrace(const std::string& trace, const std::string& dir) {
  std::ifstream in(trace);
  std::string line;
  std::string fileFd, dirFd;
  std::vector<std::string> calls;
  while (std::getline(in, line)) {
    auto fdOf = [&](const std::string& l) {
      size_t eq = l.rfind("= ");
      return eq == std::string::npos ? std::string() : l.substr(eq + 2);
    };
    auto argFd = [&](const std::string& l) {
      size_t open = l.find('('), comma = l.find_first_of(",)", open);
      return l.substr(open + 1, comma - open - 1);
    };
    // The folder is opened once; the file is made in it without a name.
    if (line.rfind("openat2(", 0) == 0 && line.find("\"" + dir + "\"") != std::string::npos) {
      dirFd = fdOf(line);
    } else if (line.rfind("openat(", 0) == 0 && !dirFd.empty() && argFd(line) == dirFd &&
               line.find("O_TMPFILE") != std::string::npos) {
      fileFd = fdOf(line);
    } else if (line.rfind("ftruncate(", 0) == 0 && argFd(line) == fileFd) {
      calls.push_back("ftruncate");
    } else if (line.rfind("linkat(", 0) == 0 && !fileFd.empty() &&
               line.find("/fd/" + fileFd + "\"") != std::string::npos) {
      calls.push_back("link");
    } else if (line.rfind("fsync(", 0) == 0) {
      std::string fd = argFd(line);
      if (fd == fileFd) calls.push_back("fsync file");
      if (fd == dirFd) calls.push_back("fsync dir");
    }
  }
  return calls;
}

// A stored file that was reported stored survives a power cut as it was
// reported: its final size is on the disk (the copies stop at the
// delimiter, nothing is cut afterwards), it gets its name only then, and
// the name is on the disk too (the directory synced after it).
TEST(StoredFiles, FinalSizeThenNameAreSyncedBeforeSuccess) {
  if (vt::Sh("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string body = Field("a", "1") + FilePart("f", "a.bin", "payload") + Closing();
  root.Write("/tmp/body", body);
  struct Row {
    const char* copy;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"file", {"fsync file", "link", "fsync dir"}},
      {"notrunc", {"fsync file", "link", "fsync dir"}},
  };
  for (const Row& row : rows) {
    const std::string target = dir + "/stored";
    const std::string trace = root.Path("/tmp/trace");
    vt::ChildOptions o;
    o.env = ut::UploadEnv(body);
    o.stdin_file = root.Path("/tmp/body");
    auto r = vt::RunChild(o, [&] {
      // LeakSanitizer cannot run under a tracer.
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(),
             1);
      execlp("strace", "strace", "-qq", "-o", trace.c_str(), "-e",
             "trace=openat,openat2,linkat,ftruncate,fsync,fdatasync", UPLOAD_PROBE, row.copy,
             target.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1 1") << row.copy << "\n" << r.LogText();
    EXPECT_EQ(SyncTrace(trace, dir), row.calls) << row.copy << "\n" << vt::ReadFile(trace);
    unlink(target.c_str());
  }
}

// ---- reading the part headers -------------------------------------------------

// The fields and the file part's header come through a pipe as from a web
// server; the loader takes them a line per read (never a byte per read),
// and the file data after them stays for the copy.
TEST(StoredFiles, PartHeadersAreReadALineAtATime) {
  if (vt::Sh("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string data(200000, 'd');
  const std::string body = Field("a", "1") + Field("b", std::string(300, 'v')) +
                           FilePart("f", "a.bin", data) + Closing();
  const std::string target = dir + "/stored";
  const std::string trace = root.Path("/tmp/trace");
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.stdin_pieces = {body};
  auto r = vt::RunChild(o, [&] {
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(),
           1);
    execlp("strace", "strace", "-qq", "-o", trace.c_str(), "-e", "trace=read", UPLOAD_PROBE, "file",
           target.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1 1") << r.LogText();
  EXPECT_EQ(vt::ReadFile(target), data);
  std::ifstream in(trace);
  std::string line;
  int fromInput = 0, singleBytes = 0;
  const std::regex oneByte(", 1\\)\\s+= 1$");
  while (std::getline(in, line)) {
    if (line.rfind("read(0, ", 0) != 0) continue;
    ++fromInput;
    if (std::regex_search(line, oneByte)) ++singleBytes;
  }
  EXPECT_EQ(singleBytes, 0) << vt::ReadFile(trace);
  // 10 lines before the file data, then the data in a few large reads.
  EXPECT_LT(fromInput, 40) << vt::ReadFile(trace);
}

// ---- the C edge under a memory limit -----------------------------------------

// From C, with the address space used up: every function gives its failure
// value and one log line, never an abort; a copy leaves no file behind.
TEST(CEdge, ExhaustedMemoryGivesTheFailureValue) {
  if (ut::UnderAddressSanitizer()) GTEST_SKIP() << "address-space limit under AddressSanitizer";
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string body = Field("a", "1") + FilePart("f", "a.bin", "data") + Closing();
  root.Write("/tmp/body", body);
  struct Row {
    const char* fn;
    const char* target;  // below the root
    const char* result;
    const char* logged;  // nullptr: the guard's line
  };
  const Row rows[] = {
      {"VelkCgiLoadUploadParams", "/tmp/up", "-1 -9", nullptr},
      {"VelkCgiLoadUploadFile", "/tmp/up/a-long-enough-target-name", "-1 -9", nullptr},
      {"VelkCgiLoadUploadFileNoTruncate", "/tmp/up/a-long-enough-target-name", "-1 -9", nullptr},
      {"VelkCgiLoadUploadAll", "/tmp/up", "-9", nullptr},
      {"VelkCgiLoadUploadData", "/tmp/up", "-9", nullptr},
      {"VelkCgiSelectDefLang", "/tmp/up", "null", nullptr},
      // These see the platform's allocation fail and say so themselves.
      {"VelkCgiLDAPValidShareGen", "/tmp/up", "null", "VLIBCSzListAlloc failed"},
      {"VelkCgiLoadInfo", "/tmp/up", "0", "Failed to VLIBCSzHashAlloc"},
  };
  for (const Row& row : rows) {
    const std::string target = root.Path(row.target);
    vt::ChildOptions o;
    o.env = ut::UploadEnv(body);
    o.stdin_file = root.Path("/tmp/body");
    auto r = vt::RunChild(o, [&] {
      execl(UPLOAD_PROBE, UPLOAD_PROBE, "oom", row.fn, target.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(r.signal, 0) << row.fn << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << row.fn << "\n" << r.err;
    EXPECT_EQ(r.out, row.result) << row.fn << "\n" << r.LogText();
    const std::string line = row.logged != nullptr
                                 ? std::string(row.logged)
                                 : std::string("velkcgi: ") + row.fn + " failed: out of memory";
    EXPECT_TRUE(r.Logged(line)) << row.fn << "\n" << r.LogText();
    EXPECT_EQ(Names(dir), std::set<std::string>{}) << row.fn;
  }
}

}  // namespace
