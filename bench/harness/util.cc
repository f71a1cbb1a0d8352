/*
 * Starts programs with posix_spawn, times them until wait4 has collected them, and gives the
 * harness its file, statistics and machine-description helpers. RunOne and RunPipe both go through
 * Start and Wait, then pick up the peak memory that velkbench_spawn left in a report file. The log
 * path, the report path and the memory switch are shared by every run, so SetLogFile belongs
 * before the first one, and runs that measure memory must not overlap. Most failures that would
 * spoil a figure end the whole process through Die.
 */
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vb {

namespace {

std::string g_log = "/dev/null";
std::string g_report = "/tmp/velkbench.rss";
bool g_memory_all = false;

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged while it
// is used. The closing null is the end mark that argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Takes its Program by value because the memory wrapper is inserted into argv; the caller's copy
// can be run again unchanged.
pid_t Start(Program p) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (p.in >= 0)
    posix_spawn_file_actions_adddup2(&fa, p.in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (p.out >= 0)
    posix_spawn_file_actions_adddup2(&fa, p.out, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Append mode lets both ends of a pipe, and successive runs, share one log without overwriting
  // each other.
  posix_spawn_file_actions_addopen(&fa, 2, g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (p.memory || g_memory_all) {
    // Two inserts at the front, so the last one comes first: {"/bin/cat", "body"} becomes
    // {velkbench_spawn, report, "/bin/cat", "body"}. A program that cannot be executed then shows
    // up as exit status 127 from the wrapper, not as a spawn error here.
    p.argv.insert(p.argv.begin(), g_report);
    p.argv.insert(p.argv.begin(), std::string(VELKBENCH_BIN_DIR) + "/velkbench_spawn");
  }
  std::vector<char*> argv = Pointers(p.argv);
  std::vector<char*> envp = Pointers(p.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) Die("cannot start " + p.argv[0] + ": " + strerror(rc));
  return pid;
}

int Wait(pid_t pid, struct rusage* ru) {
  int st = 0;
  while (wait4(pid, &st, 0, ru) < 0) {
    if (errno != EINTR) Die(std::string("wait4: ") + strerror(errno));
  }
  return st;
}

}  // namespace

bool RunResult::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void MeasureMemoryOfAll(bool on) { g_memory_all = on; }

void SetLogFile(const std::string& path) {
  g_log = path;
  g_report = path + ".rss";
}

// The figures velkbench_spawn wrote for the run that just ended.
void ReadMemoryReport(const Program& p, RunResult* r) {
  // Must test the same condition as Start, or it would look for a report nobody wrote.
  if (!p.memory && !g_memory_all) return;
  FILE* f = fopen(g_report.c_str(), "r");
  long kib = -1;
  int st = 0;
  if (f == nullptr || fscanf(f, "%ld %d", &kib, &st) != 2) Die("no report from velkbench_spawn");
  fclose(f);
  // Removed so that a later run that writes no report ends in Die instead of reading this run's
  // figure.
  unlink(g_report.c_str());
  r->maxrss_kib = kib;
}
const std::string& LogFile() { return g_log; }

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

RunResult RunOne(const Program& p) {
  RunResult r;
  struct rusage ru = {};
  double t0 = Now();
  pid_t pid = Start(p);
  r.status = Wait(pid, &ru);
  // The clock stops before the report is read, so that reading is not timed.
  r.seconds = Now() - t0;
  r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  ReadMemoryReport(p, &r);
  return r;
}

// Both programs are started before either is waited for; waiting for the producer first would hang
// as soon as the pipe filled up. cpu_seconds stays 0 here.
RunResult RunPipe(Program producer, Program consumer) {
  int fds[2];
  // Close-on-exec keeps stray pipe ends out of the children; the copies made by dup2 in Start do
  // not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  producer.out = fds[1];
  consumer.in = fds[0];
  RunResult r;
  struct rusage ru = {}, ignored = {};
  double t0 = Now();
  pid_t a = Start(producer);
  pid_t b = Start(consumer);
  // The harness must drop both ends: while it held the write end the consumer would never see end
  // of input, and while it held the read end a producer would not notice that the consumer had
  // left.
  close(fds[0]);
  close(fds[1]);
  int sa = Wait(a, &ignored);
  r.status = Wait(b, &ru);
  r.seconds = Now() - t0;
  ReadMemoryReport(consumer, &r);
  // The consumer's failure is the one to report; a producer that failed
  // alone (not killed by a pipe the consumer left early) fails the run too.
  if (r.ok() && (!WIFEXITED(sa) || WEXITSTATUS(sa) != 0)) r.status = sa != 0 ? sa : 1;
  return r;
}

// Interpolates linearly between the two nearest ranks. For {10, 20, 40, 80} and q = 0.25, pos is
// 0.75, so the result is 10 + 10 × 0.75 = 17.5; the median has pos 1.5 and gives 30. An empty
// input gives NAN; q must lie in 0 to 1.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(std::floor(pos));
  size_t hi = static_cast<size_t>(std::ceil(pos));
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die("cannot write " + path + ": " + strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) Die("cannot write " + path + ": " + strerror(errno));
    done += static_cast<size_t>(n);
  }
  // open applies the umask and leaves the mode of an existing file alone; fchmod sets the exact
  // mode in both cases.
  fchmod(fd, mode);
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void MkdirP(const std::string& path, mode_t mode) {
  // Starts at 1 so that the leading slash of an absolute path does not yield an empty part: "/a/b"
  // makes "/a", then "/a/b". Directories that already exist keep their mode.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Die("mkdir " + part);
    }
  }
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  // An unreadable or missing directory counts as empty, so EmptyDir on one does nothing.
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat, not stat: a symbolic link is unlinked itself and its target is left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& e : ListDir(path)) RemoveTree(path + "/" + e);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void EmptyDir(const std::string& path) {
  for (const std::string& e : ListDir(path)) RemoveTree(path + "/" + e);
}

void SetTimes(const std::string& path, time_t atime, time_t mtime) {
  // No O_TRUNC: an existing file keeps its contents and only its times change.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot create " + path);
  struct timespec t[2] = {{atime, 0}, {mtime, 0}};
  futimens(fd, t);
  close(fd);
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t FreeBytes(const std::string& dir) {
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) return 0;
  // f_bavail counts what unprivileged users may still take, in units of f_frsize. A failed query
  // gives 0, which callers treat as no room.
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

void Die(const std::string& what) {
  fprintf(stderr, "velkbench: %s\n", what.c_str());
  // exit runs the atexit handlers, which the harness uses to remove its tmpfs directory after a
  // failed run.
  exit(1);
}

Machine DescribeMachine(const std::string& scratch) {
  Machine m;
  std::ifstream cpuinfo("/proc/cpuinfo");
  bool hyper = false;
  for (std::string line; std::getline(cpuinfo, line);) {
    // Only the first processor's name is kept; it stays empty where /proc/cpuinfo has no such
    // line.
    if (m.cpu.empty() && line.rfind("model name", 0) == 0) {
      m.cpu = line.substr(line.find(':') + 2);
    } else if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) {
      hyper = true;
    }
  }
  m.cpus_online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) m.cpus_usable = CPU_COUNT(&set);
  m.virt = hyper ? "virtual machine (the CPU reports a hypervisor)" : "no hypervisor reported";
  struct utsname u;
  if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
  m.mem_bytes = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));

  // The mount that holds the scratch directory: the longest mount point
  // that is a prefix of its real path (/proc/self/mountinfo, proc(5)).
  char real[PATH_MAX];
  std::string dir = realpath(scratch.c_str(), real) != nullptr ? real : scratch;
  std::ifstream mi("/proc/self/mountinfo");
  size_t best = 0;
  for (std::string line; std::getline(mi, line);) {
    std::istringstream f(line);
    std::string id, parent, devno, root, mnt;
    f >> id >> parent >> devno >> root >> mnt;
    // A varying number of optional fields precedes the separator, so the file system type is found
    // from " - " and not by counting fields.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source;
    rest >> type >> source;
    // The slash test stops "/dat" from matching "/data/x". The index is in range, because a
    // matching prefix that is not the whole of dir is shorter than it.
    bool prefix = dir == mnt || mnt == "/" ||
                  (dir.compare(0, mnt.size(), mnt) == 0 && dir[mnt.size()] == '/');
    // With >=, a later line for the same mount point wins, as a mount stacked on top hides the
    // earlier one.
    if (prefix && mnt.size() >= best) {
      best = mnt.size();
      m.fs_type = type;
      m.fs_source = source;
      m.fs_mount = mnt;
    }
  }
  return m;
}

}  // namespace vb
