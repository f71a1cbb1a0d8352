// Runs code as a CGI process would: in a forked child with its own
// environment, standard input (a pipe the test writes in pieces), standard
// output and log, then reports what the child returned, printed and logged.
//
// Assertions belong in the parent: the child returns a value (or prints)
// and the test checks the ChildResult.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

struct ChildOptions {
  // Variables the child's environment holds. The child starts from an empty
  // environment except VELKCGI_ROOT, PATH, LD_PRELOAD, PAM_WRAPPER*,
  // ASAN_OPTIONS, UBSAN_OPTIONS and HOME (unless keep_env is true, which
  // keeps the parent's whole environment).
  std::vector<std::pair<std::string, std::string>> env;
  bool keep_env = false;
  // Standard input: written piece by piece; the next piece is written once
  // the child has read the last one and piece_delay_ms more have passed, so
  // that each arrives as its own read. stdin_file, when set,
  // is opened as standard input instead.
  std::vector<std::string> stdin_pieces;
  std::string stdin_file;
  int piece_delay_ms = 20;
  // false: standard input stays open (a stalled client) until the child ends.
  bool close_stdin = true;
  // The child is killed (SIGKILL) after this long.
  int timeout_ms = 60000;
  // Called in the parent with the child's pid as soon as it is forked (-1
  // when the fork failed). A
  // test that runs RunChild on a thread of its own waits for this before its
  // other threads go on: a fork while another thread is inside the
  // allocator leaves the child waiting for ever on the allocator's lock when
  // the sanitizers' allocator does not take its locks around fork.
  std::function<void(pid_t)> on_start;
};

struct ChildResult {
  bool returned = false;  // the body returned (not killed, no exit())
  int ret = 0;            // what it returned
  int exit_code = -1;     // exit status when it exited
  int signal = 0;         // the signal that ended it, if any
  bool timed_out = false;
  std::string out;               // standard output
  std::string err;               // standard error
  std::vector<std::string> log;  // lines the library logged in the child

  // True when some logged line contains text.
  bool Logged(std::string_view text) const;
  std::string LogText() const;  // all lines, for failure messages
};

// Runs body in a child. The child uses the VELKCGI_ROOT of this process
// (set by a TempRoot) unless env names another.
ChildResult RunChild(const ChildOptions& opts, const std::function<int()>& body);

// Shorthand: a request with environment env and a body on standard input.
ChildResult RunRequest(std::vector<std::pair<std::string, std::string>> env, std::string body,
                       const std::function<int()>& fn);

}  // namespace vt
