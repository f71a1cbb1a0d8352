// Locks on lock files (flock), the one way the library takes them.
//
// A lock file may sit in a directory others can write ("/tmp"), so it is
// opened in one hardened way: never through a symbolic link, never blocking
// on a FIFO, and used only when it is a regular file of the effective user
// (or, where the caller allows it, of root, whom no local user can
// impersonate). A lock is held by a FileLock, which releases it when it goes
// out of scope.
#pragma once

#include <utility>

#include "common/raii.h"

namespace velk {

// Whose lock file may be used besides the effective user's own.
enum class LockOwner { kSelfOrRoot, kSelfOnly };

// Opens (creating it owner-only when absent) the lock file at path. Invalid
// when it cannot be opened or is not to be trusted (errno EPERM).
UniqueFd OpenLockFile(const char* path, LockOwner owner = LockOwner::kSelfOrRoot);

// A held flock; releasing it closes the descriptor.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  explicit operator bool() const { return held(); }
  int fd() const { return fd_.get(); }
  // Hands the descriptor (and with it the lock) to the caller.
  int release() { return fd_.release(); }
  void reset() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The results of the lock functions, as the exported lock helper gives them.
inline constexpr int kLockTimedOut = -1;
inline constexpr int kLockNoFile = -2;

enum class LockMode { kShared, kExclusive };

// The exported helper's loop: timeoutMs / 100 + 1 non-blocking attempts with
// a pause of 100 ms after each failed one (test builds: the pause named by
// VELKCGI_LOCK_SLEEP_US). 0 with *out held, kLockTimedOut or kLockNoFile
// (also for a null path or a negative time).
int LockByAttempts(const char* path, LockMode mode, int timeoutMs, FileLock* out,
                   LockOwner owner = LockOwner::kSelfOrRoot);

// Waits for the lock for at most about timeoutMs, trying again after pauses
// that start at a fraction of a millisecond and never exceed a few: the lock
// is had soon after its holder lets go, not at the next 100 ms step. Same
// results as LockByAttempts. In test builds a set VELKCGI_LOCK_SLEEP_US
// scales the limit as it scales the attempts'.
int LockByWaiting(const char* path, LockMode mode, int timeoutMs, FileLock* out);

// The same wait on a descriptor already open. True when the lock was had.
bool WaitForLock(int fd, LockMode mode, int timeoutMs);

}  // namespace velk
