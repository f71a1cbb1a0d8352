/*
 * Observes other processes through /proc and polls conditions against a deadline. WaitsForLock
 * joins three probes made one after another, not in one snapshot, so its answer can be out of date
 * at once; it suits repeated calls from WaitUntil.
 */
#include "support/wait.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/root.h"

namespace vt {
namespace {

bool HasOpen(pid_t pid, const struct stat& target) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    // stat follows the link to the open file itself, whatever its name is
    // in the process's own mount namespace.
    if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Whether /proc/locks lists a lock (held or waited for) of pid on target.
bool HoldsLock(pid_t pid, const struct stat& target) {
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, owner, file;
    fields >> id >> kind;
    // A waiter's line has an extra "->" before the kind, as in "1: -> FLOCK ADVISORY WRITE 812
    // 08:11:4711 0 EOF"; skipping it keeps the later fields aligned.
    if (kind == "->") fields >> kind;
    fields >> mode >> access >> owner >> file;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    // Device numbers are hexadecimal, the inode decimal: "08:11:4711" is major 8, minor 17, inode
    // 4711.
    if (sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (atoi(owner.c_str()) == pid && ino == target.st_ino && maj == major(target.st_dev) &&
        min == minor(target.st_dev))
      return true;
  }
  return false;
}

bool Sleeping(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream sys(base + "/syscall");
  std::string first;
  if (sys >> first) {
    // The file holds the word "running" for a process that is not blocked, otherwise the system
    // call number comes first.
    if (first == "running") return false;
    long nr = atol(first.c_str());
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep) return true;
#endif
    return nr == SYS_clock_nanosleep;
  }
  // Not ours to read: the state letter after "(comm)" says whether it sleeps.
  std::string stat = ReadFile(base + "/stat");
  // The command name may itself contain ")", so the last one is taken as its end.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") S ") == 0;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Testing before looking at the clock gives cond at least one try, even with a timeout of 0.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WaitsForLock(pid_t pid, const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return false;
  return HasOpen(pid, target) && !HoldsLock(pid, target) && Sleeping(pid);
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    // atoi gives 0 for names such as "self" or "meminfo", which are not processes.
    if (pid <= 0) continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    // A process that ended after readdir listed it reads as "", and is passed over here.
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(pid);
  }
  closedir(d);
  return out;
}

}  // namespace vt
