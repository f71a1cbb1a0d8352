// Many processes at once on one session store, for a bounded time: each
// logs in, authorizes, logs out, removes sessions by rule, forces sweeps and
// tries the time shift, and keeps a journal of what the library told it. Afterwards the store
// must agree with the journals: every session created and not ended is
// there once, with its access-time file; every line is a whole record; no
// access-time file is left without its line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "auth/auth_internal.h"
#include "session/session_internal.h"
#include "velkcgi.h"

namespace {

constexpr int kWorkers = 8;
constexpr int kSeconds = 20;

// The environment of one request from the test client.
void RequestEnv() {
  setenv("REMOTE_ADDR", authfx::kClient, 1);
  setenv("REQUEST_METHOD", "GET", 1);
  unsetenv("HTTP_COOKIE");
}

bool Begin(CgiContext* ctx) {
  *ctx = CgiContext{};
  return VelkCgiInitEx(ctx, 15, 0, "current.users", "/app") == 1;
}

// One worker: random operations until the deadline, each as a request of
// its own (a fresh context); what succeeded goes to the journal:
//   created SID | bob SID | ended SID | expired SID
//   fail OPERATION SID CODE      (an operation that must not fail did)
//   count OPERATION N            (at the end)
void Worker(int k, const std::string& journal, const std::string& access_dir, time_t deadline) {
  FILE* j = fopen(journal.c_str(), "w");
  if (j == nullptr) _exit(3);
  RequestEnv();
  unsigned seed = static_cast<unsigned>(k * 7919 + getpid());
  std::vector<std::string> mine;
  std::map<std::string, int> counts;
  auto pick = [&]() -> size_t { return static_cast<size_t>(rand_r(&seed)) % mine.size(); };
  while (time(nullptr) < deadline) {
    int op = rand_r(&seed) % 100;
    CgiContext ctx;
    if (!Begin(&ctx)) {
      fprintf(j, "fail init - 0\n");
      VelkCgiFree(&ctx);
      continue;
    }
    if (op < 40) {
      const char* user = op < 30 ? "alice" : (op < 35 ? "admin" : "bob");
      LoginInfo info{};
      info.user = user;
      char sid[128] = "";
      int r = VelkCgiLoginNoAuth(&ctx, sid, sizeof sid, &info);
      if (r == 1) {
        fprintf(j, "%s %s\n", strcmp(user, "bob") == 0 ? "bob" : "created", sid);
        if (strcmp(user, "bob") != 0) mine.push_back(sid);
      } else {
        fprintf(j, "fail login %s %d\n", user, r);
      }
      counts["login"]++;
    } else if (op < 70 && !mine.empty()) {
      const std::string sid = mine[pick()];
      if (op >= 66) velk::RemoveSweepMarker();  // this request sweeps the store
      AuthRequest req{3, 0};
      char user[64] = "";
      int r = VelkCgiIsAuthorizedEx(&ctx, sid.c_str(), user, sizeof user, &req, nullptr);
      if (r != 1 && r != 2) fprintf(j, "fail authorize %s %d\n", sid.c_str(), r);
      counts[op >= 66 ? "sweep" : "authorize"]++;
    } else if (op < 82 && !mine.empty()) {
      size_t i = pick();
      char user[1024] = "";
      int r = VelkCgiLogoutEx(&ctx, mine[i].c_str(), user);
      if (r == 1) {
        fprintf(j, "ended %s\n", mine[i].c_str());
        mine.erase(mine.begin() + static_cast<long>(i));
      } else {
        fprintf(j, "fail logout %s %d\n", mine[i].c_str(), r);
      }
      counts["logout"]++;
    } else if (op < 88) {
      int r = VelkCgiRemoveSessionByIndex(&ctx, VELKCGI_SESS_NAME, "bob");
      if (r != 1) fprintf(j, "fail remove bob %d at %ld\n", r, static_cast<long>(time(nullptr)));
      counts["remove"]++;
    } else if (op < 90) {
      // The time shift refuses a store of records (0) and must leave it
      // alone while others write it.
      int r = VelkCgiChangeAuthorizeTime(&ctx, 5);
      if (r != 0 && r != 1) fprintf(j, "fail timeshift - %d\n", r);
      counts["timeshift"]++;
    } else if (!mine.empty()) {
      // Let a session time out: its access time an hour back. From now on
      // any sweep may end it.
      size_t i = pick();
      std::string path = access_dir + "/" + mine[i];
      struct timespec times[2] = {{time(nullptr) - 3600, 0}, {0, UTIME_OMIT}};
      if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) {
        fprintf(j, "expired %s\n", mine[i].c_str());
        mine.erase(mine.begin() + static_cast<long>(i));
      } else {
        fprintf(j, "fail expire %s %d\n", mine[i].c_str(), errno);
      }
      counts["expire"]++;
    }
    VelkCgiFree(&ctx);
    fflush(j);
  }
  for (const auto& [name, n] : counts) fprintf(j, "count %s %d\n", name.c_str(), n);
  fclose(j);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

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

TEST(StoreStress, ConcurrentLoginAuthorizeLogoutRemoveSweep) {
  authfx::Store s;
  s.root().Write("/etc/passwd",
                 "root:x:0:0:root:/root:/bin/sh\n"
                 "admin:x:1024:100::/home/admin:/bin/sh\n"
                 "alice:x:1025:100::/home/alice:/bin/sh\n"
                 "bob:x:1027:100::/home/bob:/bin/sh\n");
  s.root().Write("/etc/shadow",
                 "root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n"
                 "alice:*:19000:0:99999:7:::\nbob:*:19000:0:99999:7:::\n",
                 0600);
  // The store exists from the start, as on a device (a removal from a
  // store that does not exist fails).
  s.root().Write(authfx::kStore, "", 0600);
  const std::string access_dir = s.Path(authfx::kAccessDir);
  const time_t deadline = time(nullptr) + kSeconds;

  std::vector<pid_t> pids;
  std::vector<std::string> journals;
  for (int k = 0; k < kWorkers; ++k) {
    journals.push_back(s.root().dir() + "/journal." + std::to_string(k));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Worker(k, journals.back(), access_dir, deadline);
      _exit(0);
    }
    pids.push_back(pid);
  }
  // Every worker must end soon after the deadline (a lock wait is 60 s at
  // most); one that hangs is killed and fails the test.
  for (pid_t pid : pids) {
    int status = 0;
    time_t give_up = deadline + 90;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && time(nullptr) < give_up) usleep(100000);
    if (r == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "worker " << pid << " hung";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
  }

  // The final request: remove bob's sessions, then sweep.
  vt::ChildOptions o;
  o.env = {{"REMOTE_ADDR", authfx::kClient}, {"REQUEST_METHOD", "GET"}};
  auto fin = vt::RunChild(o, [] {
    CgiContext ctx;
    if (!Begin(&ctx)) return 99;
    int removed = VelkCgiRemoveSessionByIndex(&ctx, VELKCGI_SESS_NAME, "bob");
    velk::RemoveSweepMarker();
    AuthRequest req{3, 0};
    char user[64] = "";
    VelkCgiIsAuthorizedEx(&ctx, "none", user, sizeof user, &req, nullptr);
    VelkCgiFree(&ctx);
    return removed;
  });
  ASSERT_TRUE(fin.returned) << fin.err;
  EXPECT_EQ(1, fin.ret) << fin.LogText();

  // What the journals say.
  std::set<std::string> created, ended, expired, bob;
  std::vector<std::string> failures;
  std::map<std::string, long> counts;
  for (const std::string& path : journals) {
    for (const std::string& line : Lines(vt::ReadFile(path))) {
      std::istringstream in(line);
      std::string what, a;
      in >> what >> a;
      if (what == "created")
        created.insert(a);
      else if (what == "ended")
        ended.insert(a);
      else if (what == "expired")
        expired.insert(a);
      else if (what == "bob")
        bob.insert(a);
      else if (what == "count") {
        long n = 0;
        in >> n;
        counts[a] += n;
      } else
        failures.push_back(line);
    }
  }
  for (const auto& [name, n] : counts) {
    RecordProperty(name, static_cast<int>(n));
    printf("%-10s %ld\n", name.c_str(), n);
  }
  EXPECT_GT(created.size(), 50u) << "the workers did too little to prove anything";
  EXPECT_GT(counts["sweep"], 10);
  for (const std::string& f : failures) ADD_FAILURE() << "journal: " << f;

  // What the store holds.
  std::map<std::string, int> ids;
  for (const std::string& line : Lines(s.Text())) {
    json_object* record = velk::ParseRecordStrict(line);
    const char* id = velk::RecordSid(record);
    if (id == nullptr) {
      ADD_FAILURE() << "torn or garbled line: " << line;
    } else {
      ids[id]++;
    }
    json_object_put(record);
  }
  for (const auto& [id, n] : ids) EXPECT_EQ(1, n) << "duplicated " << id;
  const std::set<std::string> files = DirEntries(access_dir);
  for (const std::string& id : created) {
    bool alive = ended.count(id) == 0 && expired.count(id) == 0;
    if (alive) {
      EXPECT_EQ(1u, ids.count(id)) << "live session lost: " << id;
      EXPECT_EQ(1u, files.count(id)) << "live session without its access-time file: " << id;
    } else {
      EXPECT_EQ(0u, ids.count(id)) << "ended session still in the store: " << id;
    }
  }
  for (const std::string& id : bob) EXPECT_EQ(0u, ids.count(id)) << "removed session kept: " << id;
  for (const std::string& f : files)
    EXPECT_EQ(1u, ids.count(f)) << "access-time file without its line: " << f;
  for (const auto& [id, n] : ids) {
    EXPECT_TRUE(created.count(id) == 1) << "a line no worker created: " << id;
  }
  // Nothing half-written is left beside the store.
  for (const std::string& f : DirEntries(s.Path("/usr/velk/etc/private/session"))) {
    EXPECT_TRUE(f == "current.users" || f == "current.users.lock" ||
                f == "current.users.lock.writer" || f == "current.users.access.time")
        << "left over: " << f;
  }
}

}  // namespace
