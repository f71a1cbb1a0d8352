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
// when it cannot be opened or is not to be trusted (errno EPERM). A lock
// file is only locked, never written: it is opened read-only, so a lock
// file that is there is usable on a read-only file system too.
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

// A lock at which neither side waits for ever while the other comes and
// goes: beside the lock file, a gate file that every taker holds while it
// waits for the lock (readers shared, writers exclusively) and lets go of
// once it has the lock. A waiting writer so keeps new readers out, the
// readers inside finish and the writer is next; the readers that queued
// behind it hold the gate while it works, so the next writer waits for
// them in turn. Readers and writers take turns in batches.
// The lock file alone still excludes as before, so a program that locks it
// directly (VelkCgiBeginCriticalSection) stays safe beside this one.
class FairLock {
 public:
  bool held() const { return lock_.held(); }
  // True when the lock was given without a lock file: a reader of a
  // read-only file system on which the lock file cannot be made (no writer
  // can change anything there either).
  bool unlocked() const { return unlocked_; }
  void reset() {
    lock_.reset();
    unlocked_ = false;
  }

 private:
  friend int LockFairly(const char*, const char*, LockMode, int, FairLock*);
  FileLock lock_;
  bool unlocked_ = false;
};

// Takes the lock at path with its gate at gatePath (see FairLock), waiting
// at most about timeoutMs in all, trying again after pauses that start at a
// fraction of a millisecond and never exceed a few, so a lock is had soon
// after its holder lets go (in test builds a set VELKCGI_LOCK_SLEEP_US
// scales the limit as it scales LockByAttempts'). A gate
// that cannot be opened only costs the fairness. A shared lock on a lock
// file that is absent and cannot be made on a read-only file system is
// given unlocked. 0 with *out held, kLockTimedOut or kLockNoFile (also for a
// null path or a negative time).
int LockFairly(const char* path, const char* gatePath, LockMode mode, int timeoutMs, FairLock* out);

}  // namespace velk
