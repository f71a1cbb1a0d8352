// Starting another program from a CGI process. The process carries what the
// request brought (its environment is the request's variables, and with the
// warm server whatever a FastCGI client sent) and what it opened (lock
// files, the client's socket); none of it may reach a program that runs as
// root. Every program the library or the platform stand-in starts gets:
//   - a fixed environment: PATH (path::kChildPath), the locale variables
//     whose value is a plain locale name, and in test builds the variables
//     that place the test's files (VELKCGI_ROOT, ...), nothing else;
//   - descriptors 0 to 2 only;
//   - default signal dispositions and an empty signal mask.
// ChildEnvironment is built before fork; ExecClean runs in the child and
// only calls functions that are safe there.
#pragma once

#include <string>
#include <vector>

namespace velk {

class ChildEnvironment {
 public:
  // The environment for a child of this process as it is now.
  ChildEnvironment();
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // NAME=value entries, null-terminated, for execve.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// In a child after fork: resets every signal to its default and empties the
// signal mask, closes every descriptor above 2 but keep (a close-on-exec
// descriptor that reports a failed exec, or -1) and executes program with
// argv and the environment env. Returns only when the exec failed, with
// errno set.
void ExecClean(const char* program, char* const argv[], const ChildEnvironment& env, int keep = -1);

}  // namespace velk
