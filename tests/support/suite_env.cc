/*
 * Compares the environment with velktest_suite_env from an .init_array entry, before main, and
 * re-executes the same binary if any value was missing or different.
 */
#include "support/suite_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// glibc passes argc, argv and envp to the functions of .init_array.
void ApplySuiteEnvironment(int /*argc*/, char** argv, char** /*envp*/) {
  bool changed = false;
  for (const vt::SuiteEnvEntry* e = velktest_suite_env; e->name != nullptr; ++e) {
    const char* now = getenv(e->name);
    if (now == nullptr || strcmp(now, e->value) != 0) {
      setenv(e->name, e->value, 1);
      changed = true;
    }
  }
  // The re-executed program finds every value in place and returns here, which ends the cycle.
  if (!changed) return;
  execv("/proc/self/exe", argv);
  perror("re-executing the test program with its suite environment");
  _exit(127);
}

__attribute__((section(".init_array"), used)) void (*const kApply)(int, char**,
                                                                   char**) = ApplySuiteEnvironment;

}  // namespace
