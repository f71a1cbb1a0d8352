// Upload throughput: a 1 GiB multipart body through a pipe, copied by
// VelkCgiLoadUploadFile, VelkCgiLoadUploadFileNoTruncate and
// VelkCgiLoadUploadAll, against `cat body | cat > file` in the same run.
// Prints MiB/s, the ratio to the shell copy and each copier's peak RSS.
//
// Usage: upload_bench [MiB of file data (1024)] [output dir (/dev/shm)]
//        [rounds (3)] [only this copy, e.g. VelkCgiLoadUploadAll (for profiling)]
// The body is written once to $TMPDIR (or /tmp) and read through the page
// cache; the outputs go to the output directory (a tmpfs by default, so the
// copies' fsync costs nothing the shell copy does not pay; give a disk
// directory to include it).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

const char* kBoundary = "----BenchBoundary5fG7q2";

struct Run {
  double seconds = 0;
  double cpu = 0;  // user + system time of the copier (of both cats for the shell)
  long maxRssKiB = 0;
  bool ok = false;
};

std::string g_body, g_out;
uint64_t g_bodySize = 0, g_dataSize = 0;

void WriteBody(size_t mib) {
  const std::string line = std::string("--") + kBoundary;
  std::string head = line + "\r\nContent-Disposition: form-data; name=\"dest\"\r\n\r\nshare1\r\n" +
                     line +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n" + line + "--\r\n";
  int fd = open(g_body.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror("body");
    exit(1);
  }
  if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) exit(1);
  // Random bytes: line feeds and carriage returns at their natural rate
  // (one in 256), as in compressed or binary files.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (size_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    if (write(fd, block.data(), 1 << 20) != (1 << 20)) exit(1);
  }
  if (write(fd, tail.data(), tail.size()) != static_cast<ssize_t>(tail.size())) exit(1);
  close(fd);
  g_dataSize = static_cast<uint64_t>(mib) << 20;
  g_bodySize = head.size() + g_dataSize + tail.size();
}

int UploadFile(const char* out) {
  CgiContext ctx = {};
  UploadStatus st;
  char b[256], n[64], f[491];
  if (VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f) != 1)
    return 2;
  return VelkCgiLoadUploadFile(&ctx, out, nullptr, &st, b, n, f) == 1 ? 0 : 3;
}

int UploadNoTruncate(const char* out) {
  CgiContext ctx = {};
  UploadStatus st;
  char b[256], n[64], f[491];
  if (VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f) != 1)
    return 2;
  return VelkCgiLoadUploadFileNoTruncate(&ctx, out, nullptr, &st, nullptr, b, n, f, nullptr,
                                         nullptr) == 1
             ? 0
             : 3;
}

int UploadAll(const char* dir) {
  VLIBC_SZHASH* params = VLIBCSzHashAlloc(128);
  VLIBC_SZHASH* files = VLIBCSzHashAlloc(128);
  int r = VelkCgiLoadUploadAll(&params, &files, dir, nullptr);
  const char* p = VLIBCSzHashGetValue(files, "f_tmp");
  if (r == 1 && p != nullptr) rename(p, (std::string(dir) + "/all.out").c_str());
  return r == 1 ? 0 : 3;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `cat body` into a pipe that the copier reads as its standard input.
Run Measure(int (*copier)(const char*), const char* target) {
  int p[2];
  if (pipe(p) != 0) exit(1);
  double t0 = Now();
  pid_t cat = fork();
  if (cat == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    execlp("cat", "cat", g_body.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
    setenv("CONTENT_TYPE", (std::string("multipart/form-data; boundary=") + kBoundary).c_str(), 1);
    setenv("CONTENT_LENGTH", std::to_string(g_bodySize).c_str(), 1);
    setenv("REQUEST_METHOD", "POST", 1);
    _exit(copier(target));
  }
  close(p[0]);
  close(p[1]);
  Run r;
  int status = 0;
  struct rusage ru;
  wait4(child, &status, 0, &ru);
  waitpid(cat, nullptr, 0);
  r.seconds = Now() - t0;
  r.maxRssKiB = ru.ru_maxrss;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Run MeasureShell(const std::string& out, bool synced) {
  double t0 = Now();
  pid_t sh = fork();
  if (sh == 0) {
    std::string cmd = "cat '" + g_body + "' | cat > '" + out + "'";
    if (synced) cmd += " && sync '" + out + "'";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Run r;
  int status = 0;
  struct rusage ru;
  wait4(sh, &status, 0, &ru);
  r.seconds = Now() - t0;
  getrusage(RUSAGE_CHILDREN, &ru);  // the largest of the shell's children
  r.maxRssKiB = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 1024;
  g_out = argc > 2 ? argv[2] : "/dev/shm";
  int rounds = argc > 3 ? atoi(argv[3]) : 3;
  const char* only = argc > 4 ? argv[4] : nullptr;
  const char* tmp = getenv("TMPDIR");
  g_body = std::string(tmp ? tmp : "/tmp") + "/upload_bench.body." + std::to_string(getpid());
  WriteBody(mib);
  const std::string dir = g_out + "/upload_bench." + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string out = dir + "/out";

  struct Method {
    const char* name;
    int (*copier)(const char*);
    std::string target, result;
    double goal;
    Run best;
  };
  std::vector<Method> methods = {
      {"VelkCgiLoadUploadFile", UploadFile, out, out, 0.95, {}},
      {"VelkCgiLoadUploadFileNoTruncate", UploadNoTruncate, out, out, 0.85, {}},
      {"VelkCgiLoadUploadAll", UploadAll, dir, dir + "/all.out", 0.85, {}},
  };
  Run shell, shellSync;
  shell.seconds = shellSync.seconds = 1e9;
  for (auto& m : methods) m.best.seconds = 1e9;
  bool allOk = true;
  for (int round = 0; round < rounds; ++round) {
    unlink(out.c_str());
    Run s = MeasureShell(out, false);
    if (s.ok && s.seconds < shell.seconds) shell = s;
    if (SizeOf(out) != static_cast<off_t>(g_bodySize)) allOk = false;
    // For reference: the same with the fsync that every copy does at its end.
    unlink(out.c_str());
    s = MeasureShell(out, true);
    if (s.ok && s.seconds < shellSync.seconds) shellSync = s;
    for (auto& m : methods) {
      if (only != nullptr && strcmp(only, m.name) != 0) continue;
      unlink(out.c_str());
      unlink((dir + "/all.out").c_str());
      Run r = Measure(m.copier, m.target.c_str());
      if (!r.ok || SizeOf(m.result) != static_cast<off_t>(g_dataSize)) {
        fprintf(stderr, "%s failed (size %lld)\n", m.name,
                static_cast<long long>(SizeOf(m.result)));
        allOk = false;
      }
      if (r.ok && r.seconds < m.best.seconds) m.best = r;
      unlink(m.result.c_str());
    }
  }
  const double mb = static_cast<double>(g_bodySize) / (1 << 20);
  printf("body %.0f MiB through a pipe, outputs in %s, best of %d rounds\n", mb, g_out.c_str(),
         rounds);
  printf("%-34s %9s %7s %6s %10s %7s\n", "copy", "MiB/s", "ratio", "goal", "peak RSS", "cpu s");
  printf("%-34s %9.0f %7s %6s %7ld KiB\n", "cat body | cat > file", mb / shell.seconds, "1.00", "",
         shell.maxRssKiB);
  printf("%-34s %9.0f %7.3f %6s %7ld KiB\n", "  (same && sync file)", mb / shellSync.seconds,
         shell.seconds / shellSync.seconds, "", shellSync.maxRssKiB);
  for (auto& m : methods)
    printf("%-34s %9.0f %7.3f %6.2f %7ld KiB %7.2f\n", m.name, mb / m.best.seconds,
           shell.seconds / m.best.seconds, m.goal, m.best.maxRssKiB, m.best.cpu);
  unlink(out.c_str());
  rmdir(dir.c_str());
  unlink(g_body.c_str());
  return allOk ? 0 : 1;
}
