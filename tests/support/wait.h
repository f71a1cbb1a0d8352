// Waiting for what another process does, instead of sleeping and hoping it
// has got there: a test polls for the condition within a time limit and
// fails when it never holds, so that on a slow machine it does not pass
// without having exercised its case.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vt {

// Polls cond every few milliseconds until it holds (true) or timeout_ms
// has passed (false).
bool WaitUntil(const std::function<bool()>& cond, int timeout_ms = 30000);

// True when process pid waits for a lock on path: the library's locks try
// flock with LOCK_NB and pause between two tries, so the process has path
// open, holds no lock on it (/proc/locks) and is in a sleep (its current
// system call, /proc/PID/syscall, read by an ancestor; where that file is
// refused, its state in /proc/PID/stat).
bool WaitsForLock(pid_t pid, const std::string& path);

// The processes whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent);

}  // namespace vt
