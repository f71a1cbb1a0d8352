#include "common/spawn.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/paths.h"

namespace velk {
namespace {

// The locale of the process: a child's messages and character handling
// follow it. (The names are stored in the tables, not pointed to: a table of
// pointers is relocated, and its page written, in every process that loads
// the library or the stand-in.)
constexpr char kLocaleVars[][12] = {
    "LANG",       "LC_ALL",      "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES",
    "LC_NUMERIC", "LC_MONETARY", "LC_TIME",  "LANGUAGE",
};

#ifdef VELKCGI_TEST_BUILD
// Test builds place every fixed file under a root of the test's own, and
// the stand-in's programs must find the same files; the sanitizers' options
// keep a child's report where the test expects it.
constexpr char kTestVars[][21] = {
    "VELKCGI_ROOT", "VELKCGI_STANDIN_TIME", "VELKCGI_LOG",
    "ASAN_OPTIONS", "UBSAN_OPTIONS",        "LSAN_OPTIONS",
};
#endif

// A locale name such as "C.UTF-8", "de_DE.UTF-8@euro" or a "de:en" list:
// never a path (glibc would load locale files from it) nor anything long.
bool PlainLocale(const char* v) {
  size_t n = strlen(v);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = v[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

void CloseRange(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0U) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = first; fd < max && fd <= static_cast<long>(last); ++fd)
    close(static_cast<int>(fd));
}

}  // namespace

ChildEnvironment::ChildEnvironment() {
  entries_.push_back(std::string("PATH=") + path::kChildPath);
  for (const char* name : kLocaleVars) {
    const char* v = getenv(name);
    if (v != nullptr && PlainLocale(v)) entries_.push_back(std::string(name) + "=" + v);
  }
#ifdef VELKCGI_TEST_BUILD
  for (const char* name : kTestVars) {
    if (const char* v = secure_getenv(name)) entries_.push_back(std::string(name) + "=" + v);
  }
#endif
  for (std::string& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

void ExecClean(const char* program, char* const argv[], const ChildEnvironment& env, int keep) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (keep > 2) {
    CloseRange(3, static_cast<unsigned>(keep) - 1);
    CloseRange(static_cast<unsigned>(keep) + 1, ~0U);
  } else {
    CloseRange(3, ~0U);
  }
  execve(program, argv, env.envp());
}

}  // namespace velk
