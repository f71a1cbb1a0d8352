// What loading the shared library runs in every process: every CGI program
// pays it on every request, so nothing of ours may run there unnoticed. A
// namespace-scope object with a constructor or destructor, or a piece of
// the C++ runtime pulled in with one (std::mutex once brought the runtime's
// error categories, set up at load), shows as a static initialiser.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The lines of cmd's output.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) out += line;
  if (pclose(p) != 0) out.clear();
  return out;
}

TEST(Loading, NoStaticInitialiserButTheRuntimesExceptionPool) {
  const std::string syms = Output("nm '" + std::string(VELKTEST_LIBRARY_FILE) + "'");
  ASSERT_NE(syms.find("VelkCgiInit"), std::string::npos) << "nm read no symbols";
  // The runtime's emergency pool for exceptions under exhausted memory is
  // the one kept on purpose (the exports rely on it).
  const std::set<std::string> allowed = {"_GLOBAL__sub_I_eh_alloc.cc"};
  std::set<std::string> found;
  for (size_t at = syms.find("_GLOBAL__sub_I_"); at != std::string::npos;
       at = syms.find("_GLOBAL__sub_I_", at + 1)) {
    found.insert(syms.substr(at, syms.find('\n', at) - at));
  }
  for (const std::string& f : found)
    EXPECT_TRUE(allowed.count(f) == 1) << f << " runs each time the library is loaded";
}

}  // namespace
