// The environment a suite's tests need from process start (LD_PRELOAD of
// pam_wrapper, PAM_WRAPPER=1, ...), from tests/NAME/suite.cmake's SUITE_ENV.
//
// The build writes the table velktest_suite_env for each suite. Before main
// runs, a test program whose environment lacks one of these settings sets
// them all and executes itself again, so the settings hold however the
// program is started: by ctest, by test discovery, or by hand.
#pragma once

namespace vt {
struct SuiteEnvEntry {
  const char* name;
  const char* value;
};
}  // namespace vt

extern "C" const vt::SuiteEnvEntry velktest_suite_env[];
