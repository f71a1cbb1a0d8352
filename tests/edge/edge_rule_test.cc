// The style check's rule for the C edge (scripts/check_edge.py): a function
// with C linkage whose body does not go through the guard is named, one
// that does (or says why it needs none) passes, and the library passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/root.h"

namespace {

// Runs the checker over files; its exit status, and what it printed in *out.
int Check(const std::string& files, std::string* out) {
  const std::string cmd =
      "python3 '" + vt::SourceDir() + "/scripts/check_edge.py' " + files + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Planted {
  const char* what;
  const char* code;
  bool refused;
};

TEST(EdgeRule, NamesEveryUnguardedFunctionWithCLinkage) {
  vt::TempRoot root;
  const Planted rows[] = {
      {"one unguarded export",
       "extern \"C\" int VelkCgiPlanted(const char* s) {\n  return velk::Work(s);\n}\n", true},
      {"an unguarded export in a block, after a guarded one",
       "extern \"C\" {\nint VelkCgiGood(void) {\n  return velk::Edge(0, __func__, [] { return 1; "
       "});\n}\n\nint VelkCgiPlanted(void) { return velk::Work(\"{\"); }\n}  // extern \"C\"\n",
       true},
      {"a guard that comes after other work",
       "extern \"C\" int VelkCgiPlanted(int n) {\n  std::string s(n, 'x');\n  return "
       "velk::Edge(0, __func__, [&] { return 1; });\n}\n",
       true},
      {"a guard named only in a comment",
       "// return velk::Edge(0, ...)\nextern \"C\" int VelkCgiPlanted(void) { return "
       "velk::Work(); }\n",
       true},
      {"guarded",
       "extern \"C\" int VelkCgiFine(void) {\n  return velk::Edge(0, __func__, [] { "
       "return 1; });\n}\n",
       false},
      {"guarded, void",
       "extern \"C\" void VelkCgiFine(void) {\n  velk::EdgeVoid(__func__, [] {});\n}\n", false},
      {"marked as one that cannot throw",
       "// Reads one global. edge: cannot throw\nextern \"C\" int VelkCgiFine(void) { return "
       "g_flag; }\n",
       false},
      {"a declaration only, and C++ functions",
       "extern \"C\" int VelkCgiDeclared(void);\nint Cxx(void) { return velk::Work(); }\n", false},
  };
  int i = 0;
  for (const auto& row : rows) {
    const std::string file = root.Path("/src/planted" + std::to_string(i++) + ".cc");
    vt::WriteFile(file, row.code);
    std::string out;
    const int rc = Check("'" + file + "'", &out);
    if (row.refused) {
      EXPECT_EQ(rc, 1) << row.what << "\n" << out;
      EXPECT_NE(out.find("VelkCgiPlanted does not go through the edge"), std::string::npos)
          << row.what << "\n"
          << out;
      EXPECT_EQ(out.find("VelkCgiGood"), std::string::npos) << row.what << "\n" << out;
    } else {
      EXPECT_EQ(rc, 0) << row.what << "\n" << out;
      EXPECT_EQ(out, "") << row.what;
    }
  }
}

TEST(EdgeRule, TheLibraryPasses) {
  std::string out;
  const int rc =
      Check("$(find '" + vt::SourceDir() + "/src' -name '*.cc' -o -name '*.h' | sort)", &out);
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
