// The session store under faults of the system, provoked for real: a full
// disk (a tiny tmpfs in a private mount namespace), a file-size limit, a
// read-only file system, and a process killed in the middle of rewrites.
// Whatever fails, the store stays whole (the old one or the new one), no
// partial line or temporary file is left, and the call reports the failure.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "auth/auth_internal.h"
#include "session/session_internal.h"
#include "support/faults.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSessionDir = "/usr/velk/etc/private/session";

std::set<std::string> DirEntries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& e : s) out += (out.empty() ? "" : ",") + e;
  return out;
}

// A store of n sessions (n >= 2) whose text is exactly `bytes` long: the
// "extra" values of the last two records pad it, each record staying within
// the record limit.
std::string StoreOfSize(authfx::Store& s, int n, size_t bytes) {
  for (int i = 0; i < n - 2; ++i) s.Add(authfx::Store::Session("s" + std::to_string(i), "alice"));
  auto a = authfx::Store::Session("pad1", "alice");
  auto b = authfx::Store::Session("pad2", "alice");
  a["extra"] = b["extra"] = "";
  size_t now = s.Text().size() + authfx::RecordLine(a).size() + authfx::RecordLine(b).size() + 2;
  EXPECT_LE(now, bytes);
  size_t pad = bytes - now;
  a["extra"] = std::string(pad / 2, 'x');
  b["extra"] = std::string(pad - pad / 2, 'y');
  EXPECT_LE(authfx::RecordLine(b).size(), velk::kMaxRecordLen);
  s.Add(a);
  s.Add(b);
  EXPECT_EQ(bytes, s.Text().size());
  return s.Text();
}

// The access-time files of that store, as Join lists them; without s0 when
// a logout of s0 removed it (the session then no longer authorizes, even
// when its line could not be deleted).
std::string AccessFiles(int n, bool without_s0) {
  std::set<std::string> ids = {"pad1", "pad2"};
  for (int i = without_s0 ? 1 : 0; i < n - 2; ++i) ids.insert("s" + std::to_string(i));
  return Join(ids);
}

// What a request in the child does to the store; printed as
//   login=<r> logout=<r>
// followed by the store's text after "store:\n" and, on a mount that
// vanishes with the child, the session directory's entries.
struct Outcome {
  int login = 0, logout = 0;
  std::string store, entries, access;
};

Outcome Parse(const vt::ChildResult& r) {
  Outcome o;
  sscanf(r.out.c_str(), "login=%d logout=%d", &o.login, &o.logout);
  size_t a = r.out.find("\nentries=");
  size_t b = r.out.find("\naccess=");
  size_t c = r.out.find("\nstore:\n");
  if (a != std::string::npos && b != std::string::npos && c != std::string::npos) {
    o.entries = r.out.substr(a + 9, b - a - 9);
    o.access = r.out.substr(b + 8, c - b - 8);
    o.store = r.out.substr(c + 8);
  }
  return o;
}

// Login of a new session and logout of "s0", in a child after setup (which
// may mount, limit or fill); then the state as the child sees it.
vt::ChildResult LoginAndLogout(const authfx::Store& s, const std::function<bool()>& setup) {
  vt::ChildOptions o;
  o.env = {{"REMOTE_ADDR", authfx::kClient}, {"REQUEST_METHOD", "GET"}};
  const std::string dir = s.Path(kSessionDir);
  const std::string store = s.Path(authfx::kStore);
  const std::string access = s.Path(authfx::kAccessDir);
  return vt::RunChild(o, [&] {
    if (!setup()) return 100;
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 101;
    LoginInfo info{};
    info.user = "admin";
    char sid[128] = "";
    int login = VelkCgiLoginNoAuth(&ctx, sid, sizeof sid, &info);
    char user[1024] = "";
    int logout = VelkCgiLogoutEx(&ctx, "s0", user);
    VelkCgiFree(&ctx);
    printf("login=%d logout=%d\nentries=%s\naccess=%s\nstore:\n%s", login, logout,
           Join(DirEntries(dir)).c_str(), Join(DirEntries(access)).c_str(),
           vt::ReadFile(store).c_str());
    fflush(stdout);
    return 0;
  });
}

// Copies the session directory onto a 64 KiB tmpfs mounted over it, then
// fills the tmpfs, leaving filler_pages pages free.
std::function<bool()> FullDisk(const authfx::Store& s, size_t filler_pages) {
  const std::string dir = s.Path(kSessionDir);
  const std::string stash = s.root().dir() + "/stash";
  return [dir, stash, filler_pages] {
    if (vt::Sh("cp -a '" + dir + "' '" + stash + "'") != 0) return false;
    if (!vt::PrivateMounts()) return false;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) return false;
    if (vt::Sh("cp -a '" + stash + "/.' '" + dir + "/'") != 0) return false;
    // Fill what is left, then give back filler_pages pages.
    std::string fill = dir + "/.filler";
    FILE* out = fopen(fill.c_str(), "w");
    if (out == nullptr) return false;
    std::string page(4096, 'f');
    while (fwrite(page.data(), 1, page.size(), out) == page.size() && fflush(out) == 0) {
    }
    fclose(out);
    if (filler_pages > 0) {
      struct stat st;
      if (stat(fill.c_str(), &st) != 0) return false;
      off_t keep = st.st_size - static_cast<off_t>(filler_pages * 4096);
      if (truncate(fill.c_str(), keep < 0 ? 0 : keep) != 0) return false;
    }
    return true;
  };
}

std::string IdOf(const std::string& line) {
  json_object* r = velk::ParseRecordStrict(line);
  const char* id = velk::RecordSid(r);
  std::string out = id != nullptr ? id : "(none)";
  json_object_put(r);
  return out;
}

void ExpectWholeStore(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json_object* r = velk::ParseRecordStrict(line);
    EXPECT_NE(nullptr, velk::RecordSid(r)) << what << ": torn line: " << line.substr(0, 80);
    json_object_put(r);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << what << ": store ends inside a line";
}

// A login and a logout with the store on a full disk: both fail, and leave
// the store and the session directory as they were (but for the access-time
// file of the session being logged out).
void FullDiskCase(const char* what, size_t store_bytes) {
  {
    SCOPED_TRACE(what);
    authfx::Store s;
    const std::string before = StoreOfSize(s, 20, store_bytes);
    auto r = LoginAndLogout(s, FullDisk(s, 0));
    ASSERT_EQ(0, r.ret) << r.err << r.LogText();
    Outcome o = Parse(r);
    // No room for a new line, nor for the rewritten store.
    EXPECT_EQ(-4, o.login) << r.LogText();
    EXPECT_EQ(0, o.logout) << r.LogText();
    EXPECT_EQ(before, o.store) << "the store must stay as it was";
    ExpectWholeStore(o.store, what);
    EXPECT_EQ(
        ".filler,current.users,current.users.access.time,current.users.lock,"
        "current.users.lock.writer",
        o.entries)
        << "no temporary file is left";
    EXPECT_EQ(AccessFiles(20, true), o.access) << "the failed login leaves no access-time file";
  }
}

TEST(StoreFaults, FullDisk) {
  if (!vt::CanMount()) GTEST_SKIP() << "needs root and a private mount namespace (CAP_SYS_ADMIN)";
  FullDiskCase("store ends on a page boundary", 4096);
}

// Room for part of the new line only: the append must not leave that part
// behind, where the next appended record would continue it (and so be lost
// as a garbled line).
TEST(StoreFaults, FullDiskWithRoomForPartOfALine) {
  if (!vt::CanMount()) GTEST_SKIP() << "needs root and a private mount namespace (CAP_SYS_ADMIN)";
  FullDiskCase("store ends 100 bytes before a page boundary", 4096 - 100);
}

TEST(StoreFaults, FileSizeLimit) {
  authfx::Store s;
  const std::string before = StoreOfSize(s, 20, 4096);
  auto r = LoginAndLogout(s, [] {
    // A program that wants the error ignores SIGXFSZ, whose default ends it.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {2048, 2048};
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
  });
  ASSERT_EQ(0, r.ret) << r.err;
  Outcome o = Parse(r);
  EXPECT_EQ(-4, o.login) << r.LogText();
  EXPECT_EQ(0, o.logout) << r.LogText();
  EXPECT_EQ(before, s.Text());
  EXPECT_EQ(
      "current.users,current.users.access.time,current.users.lock,"
      "current.users.lock.writer",
      Join(DirEntries(s.Path(kSessionDir))));
  EXPECT_EQ(AccessFiles(20, true), Join(DirEntries(s.Path(authfx::kAccessDir))));
}

TEST(StoreFaults, ReadOnlyFileSystem) {
  if (!vt::CanMount()) GTEST_SKIP() << "needs root and a private mount namespace (CAP_SYS_ADMIN)";
  authfx::Store s;
  const std::string before = StoreOfSize(s, 20, 4096);
  // The lock file exists already, as on a device that has served a request.
  s.root().Write(authfx::kLock, "", 0600);
  const std::string dir = s.Path(kSessionDir);
  auto r = LoginAndLogout(s, [dir] {
    return vt::PrivateMounts() &&
           mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  });
  ASSERT_EQ(0, r.ret) << r.err;
  Outcome o = Parse(r);
  EXPECT_EQ(-4, o.login) << r.LogText();
  EXPECT_EQ(0, o.logout) << r.LogText();
  EXPECT_EQ(before, s.Text());
  // Nothing could be removed either.
  EXPECT_EQ(AccessFiles(20, false), Join(DirEntries(s.Path(authfx::kAccessDir))));
}

// A process that rewrites the store again and again (one logout after the
// other) is killed at random moments. After every kill the store is one of
// the stores the rewrites produce: the sessions not yet logged out, in
// order, every line whole.
TEST(StoreFaults, KilledDuringRewrites) {
  authfx::Store s;
  constexpr int kSessions = 400;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    auto keys = authfx::Store::Session("k" + std::to_string(i), "alice");
    keys["extra"] = std::string(500, 'e');  // longer lines, longer rewrites
    s.Add(keys);
    ids.push_back("k" + std::to_string(i));
  }
  std::mt19937 rng(11);
  int next = 0;  // sessions before this one may be gone
  int kills = 0;
  long rewrite_us = 0;  // how long one logout takes here (the first one, timed)
  while (next < kSessions - 10 && kills < 40) {
    int progress[2];
    ASSERT_EQ(0, pipe(progress));
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      setenv("REMOTE_ADDR", authfx::kClient, 1);
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) _exit(2);
      char user[1024];
      for (int i = next; i < kSessions; ++i) {
        VelkCgiLogoutEx(&ctx, ids[i].c_str(), user);
        (void)!write(progress[1], "x", 1);
      }
      _exit(0);
    }
    close(progress[1]);
    // The kill comes after 0 to 2 whole logouts (the child reports each),
    // at a random moment of the next one, however fast the machine is.
    const int whole = rewrite_us == 0 ? 1 : static_cast<int>(rng() % 3);
    char c;
    for (int done = 0; done < whole && read(progress[0], &c, 1) == 1; ++done) {
    }
    if (rewrite_us == 0) {
      clock_gettime(CLOCK_MONOTONIC, &t1);
      rewrite_us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000 + 1;
    }
    usleep(static_cast<useconds_t>(rng() % static_cast<unsigned long>(rewrite_us * 12 / 10)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(progress[0]);
    ++kills;

    // The store: a suffix of the sessions, in order, every line whole.
    std::vector<std::string> lines;
    std::istringstream in(s.Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ExpectWholeStore(s.Text(), "after kill " + std::to_string(kills));
    const int first = kSessions - static_cast<int>(lines.size());
    ASSERT_GE(first, next) << "a session not yet logged out is gone";
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(ids[first + i], IdOf(lines[i])) << "line " << i << " after kill " << kills;
    }
    next = first;
  }
  EXPECT_GT(next, 0) << "no rewrite finished between the kills";

  // A normal request afterwards removes what a kill left half done: the
  // temporary file and the access-time files of lines already gone.
  vt::ChildOptions o;
  o.env = {{"REMOTE_ADDR", authfx::kClient}, {"REQUEST_METHOD", "GET"}};
  auto fin = vt::RunChild(o, [] {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 99;
    char user[1024];
    int r = VelkCgiLogoutEx(&ctx, "k399", user);
    velk::RemoveSweepMarker();
    AuthRequest req{3, 0};
    char name[64];
    VelkCgiIsAuthorizedEx(&ctx, "k398", name, sizeof name, &req, nullptr);
    VelkCgiFree(&ctx);
    return r;
  });
  EXPECT_EQ(1, fin.ret) << fin.LogText();
  EXPECT_EQ(
      "current.users,current.users.access.time,current.users.lock,"
      "current.users.lock.writer",
      Join(DirEntries(s.Path(kSessionDir))));
  std::set<std::string> in_store;
  std::istringstream in(s.Text());
  for (std::string l; std::getline(in, l);) in_store.insert(IdOf(l));
  for (const std::string& f : DirEntries(s.Path(authfx::kAccessDir)))
    EXPECT_EQ(1u, in_store.count(f)) << "access-time file without its line after a sweep: " << f;
}

}  // namespace

namespace {

// A sweep and a removal by key, each killed at a random moment of its one
// rewrite: the store is then the old one or the new one, exactly.
TEST(StoreFaults, KilledDuringSweepOrRemoval) {
  enum Kind { kSweep, kRemoval };
  std::mt19937 rng(5);
  for (Kind kind : {kSweep, kRemoval}) {
    int old_seen = 0, new_seen = 0;
    long span_us = 12000;  // how long one operation takes, from round 0 (not killed)
    for (int round = 0; round < 21; ++round) {
      SCOPED_TRACE((kind == kSweep ? "sweep, round " : "removal, round ") + std::to_string(round));
      authfx::Store s;
      std::string before, kept;  // the store, and the store the rewrite makes
      for (int i = 0; i < 300; ++i) {
        const bool goes = i % 2 == 0;  // timed out, or bob's
        auto keys = authfx::Store::Session("k" + std::to_string(i),
                                           kind == kRemoval && goes ? "bob" : "alice");
        keys["extra"] = std::string(500, 'e');
        const std::string line = authfx::RecordLine(keys) + "\n";
        before += line;
        if (!goes) kept += line;
        s.Touch("k" + std::to_string(i), kind == kSweep && goes ? 3600 : 0);
      }
      s.root().Write(authfx::kStore, before, 0600);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        setenv("REMOTE_ADDR", authfx::kClient, 1);
        CgiContext ctx{};
        if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) _exit(2);
        if (kind == kSweep) {
          velk::RemoveSweepMarker();
          AuthRequest req{3, 0};
          char name[64];
          // A session not in the store: no line of its own to update.
          VelkCgiIsAuthorizedEx(&ctx, "none", name, sizeof name, &req, nullptr);
        } else {
          VelkCgiRemoveSessionByIndex(&ctx, VELKCGI_SESS_NAME, "bob");
        }
        _exit(0);
      }
      if (round == 0) {
        // Kills are spread over the time the operation takes here.
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        waitpid(pid, nullptr, 0);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        span_us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000 + 1;
        EXPECT_EQ(kept, s.Text()) << "the operation itself";
        continue;
      }
      usleep(static_cast<useconds_t>(rng() % static_cast<unsigned long>(span_us * 12 / 10)));
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      const std::string after = s.Text();
      EXPECT_TRUE(after == before || after == kept)
          << "neither the old nor the new store (" << after.size() << " bytes)";
      old_seen += after == before;
      new_seen += after == kept;
    }
    printf("%s (%ld us): old store %d times, new store %d times\n",
           kind == kSweep ? "sweep" : "removal", span_us, old_seen, new_seen);
  }
}

}  // namespace
