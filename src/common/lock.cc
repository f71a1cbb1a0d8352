#include "common/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace velk {
namespace {

constexpr int kAttemptMs = 100;
// The pauses of a wait: doubled after each failed try, from the first to
// the last. Linux has no flock with a time limit, and a timer signal is the
// program's to use, not the library's; so the wait polls, often enough that
// a released lock is had within a couple of milliseconds.
constexpr long kFirstPauseUs = 100;
constexpr long kLastPauseUs = 2000;

useconds_t AttemptPauseUs(bool* fromTest) {
  *fromTest = false;
#ifdef VELKCGI_TEST_BUILD
  // Test builds only: VELKCGI_LOCK_SLEEP_US shortens the pause between two
  // attempts, so tests of a held 60-second lock do not wait a minute.
  if (const char* v = secure_getenv("VELKCGI_LOCK_SLEEP_US")) {
    *fromTest = true;
    return static_cast<useconds_t>(atol(v));
  }
#endif
  return kAttemptMs * 1000;
}

int FlockOp(LockMode mode) { return mode == LockMode::kShared ? LOCK_SH : LOCK_EX; }

long long NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void PauseUs(long long us) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  nanosleep(&ts, nullptr);
}

}  // namespace

namespace {

UniqueFd OpenLock(const char* path, LockOwner owner, bool create) {
  if (path == nullptr) {
    errno = EINVAL;
    return UniqueFd();
  }
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // An existing lock file is opened without O_CREAT, which a read-only file
  // system refuses even for a file that is there.
  UniqueFd fd(open(path, kFlags));
  if (!fd && errno == ENOENT && create) fd.reset(open(path, kFlags | O_CREAT, 0600));
  if (!fd) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != geteuid() && (owner == LockOwner::kSelfOnly || st.st_uid != 0))) {
    fd.reset();
    errno = EPERM;
  }
  return fd;
}

}  // namespace

UniqueFd OpenLockFile(const char* path, LockOwner owner) { return OpenLock(path, owner, true); }

int LockByAttempts(const char* path, LockMode mode, int timeoutMs, FileLock* out, LockOwner owner) {
  if (path == nullptr || timeoutMs < 0) return kLockNoFile;
  UniqueFd fd = OpenLockFile(path, owner);
  if (!fd) return kLockNoFile;
  bool fromTest = false;
  const useconds_t pause = AttemptPauseUs(&fromTest);
  const int attempts = timeoutMs / kAttemptMs + 1;
  for (int i = 0; i < attempts; ++i) {
    if (flock(fd.get(), FlockOp(mode) | LOCK_NB) == 0) {
      *out = FileLock(std::move(fd));
      return 0;
    }
    usleep(pause);
  }
  return kLockTimedOut;
}

namespace {

bool WaitForLock(int fd, LockMode mode, int timeoutMs) {
  const int op = FlockOp(mode) | LOCK_NB;
  if (flock(fd, op) == 0) return true;
  if (errno != EWOULDBLOCK || timeoutMs <= 0) return false;
  const long long deadline = NowUs() + static_cast<long long>(timeoutMs) * 1000;
  long pause = kFirstPauseUs;
  for (;;) {
    const long long left = deadline - NowUs();
    if (left <= 0) return false;
    PauseUs(left < pause ? left : pause);
    if (flock(fd, op) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (pause < kLastPauseUs) pause = pause * 2 < kLastPauseUs ? pause * 2 : kLastPauseUs;
  }
}

// The whole wait of timeoutMs; a test's shortened pause shortens it alike.
long long WaitMs(int timeoutMs) {
  bool fromTest = false;
  const useconds_t pause = AttemptPauseUs(&fromTest);
  if (!fromTest) return timeoutMs;
  return (static_cast<long long>(timeoutMs / kAttemptMs) + 1) * pause / 1000;
}

// What is left of a wait that ends at deadlineUs, in whole milliseconds
// (at least 1 while any is left, so a last try is made).
int LeftMs(long long deadlineUs) {
  const long long left = deadlineUs - NowUs();
  if (left <= 0) return 0;
  return left < 1000 ? 1 : static_cast<int>(left / 1000);
}

}  // namespace

int LockFairly(const char* path, const char* gatePath, LockMode mode, int timeoutMs,
               FairLock* out) {
  if (path == nullptr || timeoutMs < 0) return kLockNoFile;
  out->reset();
  UniqueFd fd = OpenLockFile(path);
  if (!fd) {
    if (mode == LockMode::kShared && errno == EROFS) {
      out->unlocked_ = true;
      return 0;
    }
    return kLockNoFile;
  }
  const long long deadline = NowUs() + WaitMs(timeoutMs) * 1000;
  // Only writers make the gate: where none is, no writer ever waited.
  UniqueFd gate = gatePath != nullptr
                      ? OpenLock(gatePath, LockOwner::kSelfOrRoot, mode == LockMode::kExclusive)
                      : UniqueFd();
  if (gate) {
    // Held until the lock is had (the end of this function).
    if (!WaitForLock(gate.get(), mode, LeftMs(deadline))) return kLockTimedOut;
  }
  if (!WaitForLock(fd.get(), mode, LeftMs(deadline))) return kLockTimedOut;
  out->lock_ = FileLock(std::move(fd));
  return 0;
}

}  // namespace velk
