// The style check's rules for the C edge (scripts/check_edge.py): a
// function with C linkage whose body does not go through the guard is
// named, one that does (or says why it needs none) passes; a call of an
// exported function from the library's own code is named; the library
// passes both.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/root.h"

namespace {

// Runs the checker over files; its exit status, and what it printed in *out.
int Check(const std::string& files, std::string* out) {
  // files goes into the shell command unquoted, because callers pass options and a $(find ...) in
  // it; they quote their own paths. Standard error is merged in, so a Python traceback shows up in
  // *out as well.
  const std::string cmd =
      "python3 '" + vt::SourceDir() + "/scripts/check_edge.py' " + files + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  // pclose gives a wait status, not an exit code. A checker ended by a signal becomes -1, which
  // matches neither expected result, 0 or 1.
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A row of the tables below: what labels it in failure messages, code is the file's content, and
// refused tells whether the checker has to exit with 1 and name the function.
struct Planted {
  const char* what;
  const char* code;
  bool refused;
};

// What the checker says of code planted in a file of its own, with the
// header of the export VelkCgiPlanted beside it.
int CheckPlanted(const vt::TempRoot& root, int i, const char* code, std::string* out) {
  // Declares VelkCgiPlanted as the one export the checker can learn from this directory. The text
  // is the same each time, so writing it again for every row changes nothing.
  root.Write("/include/velkcgi/planted.h", "VELKCGI_EXPORT int VelkCgiPlanted(const char *s);\n");
  const std::string file = root.Path("/src/planted" + std::to_string(i) + ".cc");
  vt::WriteFile(file, code);
  // Only the file of this row is handed over, so code planted for earlier rows, still lying in the
  // same directory, cannot affect the result.
  return Check("--exports '" + root.Path("/include/velkcgi") + "' '" + file + "'", out);
}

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
    std::string out;
    const int rc = CheckPlanted(root, i++, row.code, &out);
    if (row.refused) {
      EXPECT_EQ(rc, 1) << row.what << "\n" << out;
      EXPECT_NE(out.find("VelkCgiPlanted does not go through the edge"), std::string::npos)
          << row.what << "\n"
          << out;
      // Matters for the row with two functions in one extern "C" block: the unguarded one has to
      // be named without blaming the guarded one before it.
      EXPECT_EQ(out.find("VelkCgiGood"), std::string::npos) << row.what << "\n" << out;
    } else {
      EXPECT_EQ(rc, 0) << row.what << "\n" << out;
      // Passing also means silence: a warning, or anything on standard error, fails the row even
      // with exit status 0.
      EXPECT_EQ(out, "") << row.what;
    }
  }
}

// Covers the other direction: library code must not call an export. The rows set real calls
// against places where the name appears harmlessly, such as its own definition, a comment or a
// string.
TEST(EdgeRule, NamesEveryCallOfAnExportFromTheLibrary) {
  vt::TempRoot root;
  const Planted rows[] = {
      {"a family calling the export",
       "namespace velk {\nint Other(void) { return VelkCgiPlanted(\"x\") + 1; }\n}\n", true},
      {"a call after return, in a condition",
       "int velk::Other(void) {\n  if (VelkCgiPlanted(nullptr) != 0) return 0;\n  return "
       "VelkCgiPlanted(\"y\");\n}\n",
       true},
      {"the export's own shim",
       "extern \"C\" int VelkCgiPlanted(const char* s) {\n  return velk::Edge(0, __func__, [&] { "
       "return velk::Planted(s); });\n}\n",
       false},
      {"named only in a comment and a log text",
       "// VelkCgiPlanted(s) is the export\nvoid velk::Log() { LogError(\"VelkCgiPlanted(%s) "
       "failed\", \"\"); }\n",
       false},
  };
  // The files are planted100.cc and up, apart from the planted0.cc to planted7.cc of the test
  // above.
  int i = 100;
  for (const auto& row : rows) {
    std::string out;
    const int rc = CheckPlanted(root, i++, row.code, &out);
    if (row.refused) {
      EXPECT_EQ(rc, 1) << row.what << "\n" << out;
      EXPECT_NE(out.find("calls the export VelkCgiPlanted"), std::string::npos) << row.what << "\n"
                                                                                << out;
    } else {
      EXPECT_EQ(rc, 0) << row.what << "\n" << out;
      EXPECT_EQ(out, "") << row.what;
    }
  }
}

// Applies both rules to the real sources in one run. The shell started by popen expands the find,
// and sort gives the checker the files in a steady order, so its messages do not move around
// between runs.
TEST(EdgeRule, TheLibraryPasses) {
  std::string out;
  const int rc = Check("--exports '" + vt::SourceDir() + "/include/velkcgi' $(find '" +
                           vt::SourceDir() + "/src' -name '*.cc' -o -name '*.h' | sort)",
                       &out);
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
