// The once-a-minute sweep of the session store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "auth/auth_fixture.h"
#include "auth/auth_internal.h"
#include "support/wait.h"

namespace {

using authfx::Call;
using authfx::Store;

constexpr long kMin = 60;

ino_t Inode(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool FreshMarker(const Store& s) {
  return std::labs(static_cast<long>(time(nullptr) - Store::Atime(s.Path(authfx::kMarker)))) <= 5;
}

Call Request(const char* sid) {
  Call c;
  c.sid = sid;
  return c;
}

// Runs the request on a thread of its own (*t) and returns its process's
// pid once it is forked, so that this thread can watch it: only then does
// this thread go on, as a fork while it allocates could leave the child
// stuck in the allocator. -1 (with *t joined) when the fork failed.
pid_t AuthorizeOnAThread(const Call& c, vt::ChildResult* res, std::thread* t) {
  auto started = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> forked = started->get_future();
  *t = std::thread([c, res, started] {
    *res = authfx::Authorize(c, [started](pid_t p) { started->set_value(p); });
  });
  const pid_t pid = forked.get();
  if (pid < 0) t->join();
  return pid;
}

// Runs the request for sid while a helper process holds the store's lock
// shared, so that the request's sweep, after its scan, has to wait for the
// exclusive lock. Once the request is seen waiting, the helper runs change
// (with its descriptor of the lock file; what change returns is the
// helper's exit status, which must be 0) and ends, letting the lock go.
vt::ChildResult SweepWhileHeld(const Store& s, const char* sid,
                               const std::function<int(int)>& change) {
  const std::string lock = s.Path(authfx::kLock);
  vt::ChildResult res;
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    ADD_FAILURE() << "pipe failed";
    return res;
  }
  pid_t helper = fork();
  if (helper == 0) {
    close(go[1]);
    int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0600);
    flock(fd, LOCK_SH);
    (void)!write(ready[1], "r", 1);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(3);
    const int rc = change(fd);
    close(fd);
    _exit(rc);
  }
  close(go[0]);
  char c;
  if (helper < 0 || read(ready[0], &c, 1) != 1) {
    ADD_FAILURE() << "the helper did not come to hold the lock";
  } else {
    // The request runs from a thread of its own; this one watches for it.
    std::thread request;
    const pid_t child = AuthorizeOnAThread(Request(sid), &res, &request);
    if (child <= 0) {
      ADD_FAILURE() << "the request could not be forked";
    } else {
      bool waited = vt::WaitUntil([&] { return vt::WaitsForLock(child, lock); });
      EXPECT_TRUE(waited) << "the sweep did not come to wait for the exclusive lock";
    }
    (void)!write(go[1], "g", 1);
    if (request.joinable()) request.join();
    int st = 0;
    waitpid(helper, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  for (int fd : {ready[0], ready[1], go[1]}) close(fd);
  return res;
}

TEST(AuthSweep, DropsExpiredGarbledAndOrphanedLines) {
  Store s;
  s.Add(Store::Session("live1", "alice"), kMin);
  s.Add(Store::Session("expired1", "alice"), 20 * kMin);
  s.AddLine("this is no record");
  s.AddLine("{\"host\": \"10.0.0.1\", \"name\": \"alice\", \"pos\": \"1\"}");  // no id
  s.AddLine(authfx::RecordLine(Store::Session("orphan1", "alice")));           // no access file
  s.Add(Store::Session("other1", "admin", "10.0.0.7"), 2 * kMin);
  auto me = Store::Session("mine1", "alice");
  s.Add(me, kMin);
  s.MarkSwept(2 * kMin);

  auto res = authfx::Authorize(Request("mine1"));
  ASSERT_EQ(1, res.ret) << res.LogText();
  std::string text = s.Text();
  EXPECT_NE(std::string::npos, text.find(authfx::RecordLine(Store::Session("live1", "alice"))))
      << "kept lines stay as they were:\n"
      << text;
  EXPECT_NE(std::string::npos,
            text.find(authfx::RecordLine(Store::Session("other1", "admin", "10.0.0.7"))));
  EXPECT_TRUE(s.HasLineWithId("mine1"));
  for (const char* gone : {"expired1", "orphan1", "this is no record", "\"pos\": \"1\"}"})
    EXPECT_EQ(std::string::npos, text.find(gone)) << gone << " in\n" << text;
  EXPECT_FALSE(s.root().Exists(std::string(authfx::kAccessDir) + "/expired1"));
  EXPECT_TRUE(s.root().Exists(std::string(authfx::kAccessDir) + "/live1"));
  EXPECT_TRUE(FreshMarker(s));
  struct stat st;
  ASSERT_EQ(0, stat(s.Path(authfx::kStore).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(AuthSweep, RewriteRecordsTheApplicationOfTheRequest) {
  Store s;
  s.root().Write("/usr/velk/etc/app_priv.conf", "* * *\n");
  s.Add(Store::Session("mine2", "alice"), kMin);
  s.Add(Store::Session("expired2", "alice"), 20 * kMin);
  s.MarkSwept(2 * kMin);
  Call c = Request("mine2");
  c.service = 5;
  ASSERT_EQ(1, authfx::Authorize(c).ret);
  std::string text = s.Text();
  size_t at = text.find("\"mine2\"");
  ASSERT_NE(std::string::npos, at) << text;
  std::string line = text.substr(text.rfind('\n', at) + 1);
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(std::string::npos, line.find("\"pos\": \"5\"")) << line;
}

TEST(AuthSweep, NothingToDropMeansNoRewrite) {
  Store s;
  s.Add(Store::Session("a3", "alice"), kMin);
  s.Add(Store::Session("b3", "admin"), kMin);
  s.MarkSwept(2 * kMin);
  std::string before = s.Text();
  ino_t ino = Inode(s.Path(authfx::kStore));
  ASSERT_EQ(1, authfx::Authorize(Request("a3")).ret);
  EXPECT_TRUE(FreshMarker(s)) << "the request swept";
  EXPECT_EQ(before, s.Text());
  EXPECT_EQ(ino, Inode(s.Path(authfx::kStore)));
}

TEST(AuthSweep, OnlyTheFirstRequestInAMinuteSweeps) {
  Store s;
  unlink(s.Path(authfx::kMarker).c_str());
  s.Add(Store::Session("a4", "alice"), kMin);
  s.AddLine("garbage one");
  ASSERT_EQ(1, authfx::Authorize(Request("a4")).ret);
  EXPECT_EQ(std::string::npos, s.Text().find("garbage one"));
  struct stat st;
  ASSERT_EQ(0, lstat(s.Path(authfx::kMarker).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  s.AddLine("garbage two");
  s.Add(Store::Session("expired4", "alice"), 20 * kMin);
  std::string before = s.Text();
  ASSERT_EQ(1, authfx::Authorize(Request("a4")).ret);
  // a request that does not sweep ignores garbage and expired sessions
  EXPECT_EQ(before, s.Text());
  EXPECT_TRUE(s.root().Exists(std::string(authfx::kAccessDir) + "/expired4"));

  // the marker's access time is what counts, also across processes
  s.MarkSwept(61);
  ASSERT_EQ(1, authfx::Authorize(Request("a4")).ret);
  EXPECT_EQ(std::string::npos, s.Text().find("garbage two"));
  EXPECT_FALSE(s.HasLineWithId("expired4"));
}

// Requests that find the marker gone at the same moment: the first to make
// it sweeps; the others find the marker it made and neither sweep nor take
// it for a file that is not theirs (which they would remove, so that a
// second one swept too, and report as a marker that cannot be made).
TEST(AuthSweep, RequestsRacingToMakeTheMarkerLeaveOneToSweep) {
  Store s;
  const std::string marker = s.Path(authfx::kMarker);
  constexpr int kRequests = 12;
  for (int round = 0; round < 40; ++round) {
    unlink(marker.c_str());
    int go[2], out[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(out));
    std::vector<pid_t> kids;
    for (int i = 0; i < kRequests; ++i) {
      pid_t p = fork();
      ASSERT_GE(p, 0);
      if (p == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(3);  // all start when the pipe closes
        const char due = velk::SweepDue() ? '1' : '0';
        _exit(write(out[1], &due, 1) == 1 ? 0 : 4);
      }
      kids.push_back(p);
    }
    close(go[0]);
    close(out[1]);
    close(go[1]);
    std::string due;
    char buf[64];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
      due.append(buf, static_cast<size_t>(n));
    close(out[0]);
    for (pid_t p : kids) {
      int st = 0;
      waitpid(p, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ASSERT_EQ(static_cast<size_t>(kRequests), due.size());
    EXPECT_EQ(1, std::count(due.begin(), due.end(), '1')) << "round " << round << ": " << due;
    EXPECT_FALSE(s.root().Exists("/usr/velk/etc/private/session/.sweep.refused"))
        << "round " << round << ": a fresh marker was reported as one that cannot be made";
    if (HasFailure()) break;
  }
}

// A rewrite that fails (a full disk, here a directory at the temporary
// file's name) keeps the marker's new time: the next sweep waits its
// interval instead of every request sweeping, and the failure is logged by
// the one request a minute that tries.
TEST(AuthSweep, FailedRewriteKeepsTheMarkersTime) {
  Store s;
  s.Add(Store::Session("a5", "alice"), kMin);
  s.AddLine("garbage");
  s.MarkSwept(2 * kMin);
  s.root().Mkdir("/usr/velk/etc/private/session/current.users.tmp");
  std::string before = s.Text();
  auto res = authfx::Authorize(Request("a5"));
  EXPECT_EQ(1, res.ret);
  EXPECT_TRUE(res.Logged("Update Fail")) << res.LogText();
  EXPECT_TRUE(FreshMarker(s));
  EXPECT_EQ(before, s.Text());
  auto next = authfx::Authorize(Request("a5"));
  EXPECT_EQ(1, next.ret);
  EXPECT_FALSE(next.Logged("Update Fail")) << next.LogText();

  // a minute later the sweep tries again, and succeeds once it can write
  rmdir(s.Path("/usr/velk/etc/private/session/current.users.tmp").c_str());
  s.MarkSwept(2 * kMin);
  ASSERT_EQ(1, authfx::Authorize(Request("a5")).ret);
  EXPECT_EQ(std::string::npos, s.Text().find("garbage"));
  EXPECT_TRUE(FreshMarker(s));
}

TEST(AuthSweep, RewriteKeepsWhatWasAppendedAfterTheScan) {
  Store s;
  s.Add(Store::Session("a6", "alice"), kMin);
  s.AddLine("garbage");
  s.MarkSwept(2 * kMin);
  auto res = SweepWhileHeld(s, "a6", [&s](int) {
    s.Add(Store::Session("late6", "admin"), 0);
    return 0;
  });
  EXPECT_EQ(1, res.ret) << res.LogText();
  std::string text = s.Text();
  EXPECT_EQ(std::string::npos, text.find("garbage")) << text;
  EXPECT_TRUE(s.HasLineWithId("late6")) << text;
  EXPECT_TRUE(s.HasLineWithId("a6")) << text;
}

// Access-time files whose line is gone (a process that died between the
// two) go with the sweep; files of kept lines, and whatever a link in the
// directory points at, stay. A request that does not sweep leaves them.
// The same, when another writer (a logout) replaces the store between the
// scan and the rewrite: the sweep filters the new file anew, so the logout
// stays done and the sweep's own drops are made too.
TEST(AuthSweep, RewriteFiltersAStoreReplacedAfterTheScan) {
  Store s;
  s.Add(Store::Session("a8", "alice"), kMin);
  s.Add(Store::Session("b8", "admin"), kMin);
  s.AddLine("garbage");
  s.Add(Store::Session("old8", "alice"), 3600);
  s.MarkSwept(2 * kMin);
  auto res = SweepWhileHeld(s, "a8", [&s](int fd) {
    // b8 logs out: under the exclusive lock, a new file without its line.
    if (flock(fd, LOCK_EX) != 0) return 4;
    std::string text = s.Text();
    size_t at = text.find("\"b8\"");
    size_t begin = text.rfind('\n', at) + 1;
    text.erase(begin, text.find('\n', at) + 1 - begin);
    s.root().Write("/usr/velk/etc/private/session/logout.tmp", text, 0600);
    if (rename(s.Path("/usr/velk/etc/private/session/logout.tmp").c_str(),
               s.Path(authfx::kStore).c_str()) != 0)
      return 5;
    return 0;
  });
  EXPECT_EQ(1, res.ret) << res.LogText();
  std::string text = s.Text();
  EXPECT_TRUE(s.HasLineWithId("a8")) << text;
  EXPECT_FALSE(s.HasLineWithId("b8")) << "the logout was undone:\n" << text;
  EXPECT_FALSE(s.HasLineWithId("old8")) << text;
  EXPECT_EQ(std::string::npos, text.find("garbage")) << text;
  EXPECT_FALSE(s.root().Exists("/usr/velk/etc/private/session/current.users.tmp"));
}

TEST(AuthSweep, AccessTimeFilesWithoutTheirLineGoWithTheSweep) {
  for (bool sweep : {false, true}) {
    Store s;
    s.Add(Store::Session("live1", "alice"), kMin);
    s.Add(Store::Session("mine1", "alice"), kMin);
    s.Touch("stray1", kMin);  // no line
    s.root().Write("/usr/velk/etc/private/session/victim", "keep");
    ASSERT_EQ(0, symlink(s.Path("/usr/velk/etc/private/session/victim").c_str(),
                         s.AccessPath("link1").c_str()));
    s.root().Mkdir(std::string(authfx::kAccessDir) + "/subdir", 0700);
    s.MarkSwept(sweep ? 2 * kMin : 0);

    auto res = authfx::Authorize(Request("mine1"));
    ASSERT_EQ(1, res.ret) << res.LogText();
    struct stat st;
    EXPECT_EQ(!sweep, lstat(s.AccessPath("stray1").c_str(), &st) == 0) << "sweep " << sweep;
    EXPECT_EQ(!sweep, lstat(s.AccessPath("link1").c_str(), &st) == 0) << "sweep " << sweep;
    EXPECT_EQ("keep", s.root().Read("/usr/velk/etc/private/session/victim"));
    EXPECT_TRUE(s.root().Exists(std::string(authfx::kAccessDir) + "/subdir"));
    EXPECT_TRUE(s.root().Exists(std::string(authfx::kAccessDir) + "/live1")) << "sweep " << sweep;
    EXPECT_TRUE(s.root().Exists(std::string(authfx::kAccessDir) + "/mine1")) << "sweep " << sweep;
    EXPECT_TRUE(s.HasLineWithId("live1"));
    EXPECT_TRUE(s.HasLineWithId("mine1"));
  }
}

}  // namespace
