// The cost of an authorized request with 1, 1,000 and 10,000 sessions in the
// store. A common request must not pay for the other sessions: it finds its
// own line by text search and parses nothing else.
//
//   BM_AuthorizedRequest  the whole request as a process (auth_request_cgi:
//                         init, cookies, check, header block), spawned and
//                         waited for, as the web server does
//   BM_CheckInProcess     the check alone, in this process
//
// The request's session is the last line of the store (the worst case).
// The sweep marker is kept fresh, so no timed request sweeps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "velkcgi.h"

namespace {

constexpr const char* kSessionDir = "/usr/velk/etc/private/session";
constexpr const char* kClient = "10.0.0.1";

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  fputs(text.c_str(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

void Touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

std::string SessionId(int n) {
  // The shape of the identifiers logins make: a crypt text and a serial.
  char id[64];
  snprintf(id, sizeof id, "Qx%08dK.aZ3m2026VLK%05d", n * 7919 % 100000000, n);
  return id;
}

struct Root {
  std::string dir;
  std::string sid;
};

std::vector<std::string> g_roots;

void RemoveRoots() {
  for (const std::string& d : g_roots) {
    std::string cmd = "rm -rf '" + d + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", d.c_str());
  }
}

const Root& RootWith(int sessions) {
  static std::map<int, Root> roots;
  auto it = roots.find(sessions);
  if (it != roots.end()) return it->second;
  char tmpl[] = "/tmp/velkbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) exit(1);
  if (g_roots.empty()) atexit(RemoveRoots);
  g_roots.push_back(tmpl);
  Root r{tmpl, SessionId(sessions - 1)};
  std::string cmd = "mkdir -p '" + r.dir + "'/etc '" + r.dir + "'/etc.defaults '" + r.dir +
                    "'/tmp '" + r.dir + kSessionDir + "/current.users.access.time'";
  if (system(cmd.c_str()) != 0) exit(1);
  WriteFile(r.dir + "/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n");
  WriteFile(r.dir + "/etc/group", "users:x:100:\nadministrators:x:101:admin\n");
  WriteFile(r.dir + "/etc/shadow", "root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n", 0600);
  std::string store;
  for (int n = 0; n < sessions; ++n) {
    std::string id = SessionId(n);
    char line[512];
    snprintf(line, sizeof line,
             "{ \"host\": \"10.0.%d.%d\", \"name\": \"admin\", \"id\": \"%s\", \"pos\": \"1\", "
             "\"velktoken\": \"--------\", \"remember\": \"0\", \"skipCheckIp\": \"0\", "
             "\"userType\": \"1\", \"webapi\": \"\", \"app\": \"/webman\", \"extra\": \"\", "
             "\"duration\": \"0\" }\n",
             n == sessions - 1 ? 0 : 1 + n / 250, n == sessions - 1 ? 1 : n % 250, id.c_str());
    store += line;
    Touch(r.dir + kSessionDir + "/current.users.access.time/" + id);
  }
  WriteFile(r.dir + kSessionDir + "/current.users", store, 0600);
  return roots.emplace(sessions, r).first->second;
}

void FreshMarker(const Root& r) { Touch(r.dir + "/tmp/.sess.timeout.check"); }

void BM_AuthorizedRequest(benchmark::State& state) {
  const Root& r = RootWith(static_cast<int>(state.range(0)));
  const std::string prog = std::string(VELKBENCH_BIN_DIR) + "/auth_request_cgi";
  std::vector<std::string> env = {
      "VELKCGI_ROOT=" + r.dir,   std::string("REMOTE_ADDR=") + kClient, "REQUEST_METHOD=GET",
      "HTTP_COOKIE=id=" + r.sid, "SCRIPT_FILENAME=/www/page.cgi",       "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    FreshMarker(r);
    pid_t pid;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("cannot start auth_request_cgi");
      break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("the request was not authorized");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_CheckInProcess(benchmark::State& state) {
  const Root& r = RootWith(static_cast<int>(state.range(0)));
  setenv("VELKCGI_ROOT", r.dir.c_str(), 1);
  setenv("REMOTE_ADDR", kClient, 1);
  for (auto _ : state) {
    FreshMarker(r);
    CgiContext ctx{};
    VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
    AuthRequest req{3, 0};
    char user[64];
    int rc = VelkCgiIsAuthorizedEx(&ctx, r.sid.c_str(), user, sizeof user, &req, nullptr);
    VelkCgiFree(&ctx);
    if (rc != 2) {
      state.SkipWithError("the request was not authorized");
      break;
    }
  }
}

BENCHMARK(BM_AuthorizedRequest)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckInProcess)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
