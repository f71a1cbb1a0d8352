// The installed library as a CGI program sees it: a non-test build of the
// library installed with DESTDIR, then programs built against that
// installation through pkg-config and find_package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/root.h"

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Output and status of a shell command; its standard error goes with the
// output unless err is given.
int Capture(const std::string& cmd, std::string* out, std::string* err = nullptr) {
  std::string file = "/tmp/velkinstall." + std::to_string(getpid()) + ".out";
  std::string errfile = file + ".err";
  int rc = vt::Sh("(" + cmd + ") > " + Q(file) + (err ? " 2>" + Q(errfile) : " 2>&1"));
  *out = vt::ReadFile(file);
  unlink(file.c_str());
  if (err != nullptr) {
    *err = vt::ReadFile(errfile);
    unlink(errfile.c_str());
  }
  return rc;
}

struct Install {
  std::string stage;   // DESTDIR
  std::string prefix;  // CMAKE_INSTALL_PREFIX below it
  std::string libdir;  // where libvelkcgi.so.5 is
  std::string pcdir;   // where velkcgi.pc is
  std::string error;
};

// The pkg-config directory below a staging directory (into *inst).
void FindPcDir(Install* inst) {
  std::string pc;
  Capture("find " + Q(inst->stage) + " -name velkcgi.pc -path '*/pkgconfig/*'", &pc);
  pc = pc.substr(0, pc.find('\n'));
  if (pc.empty()) inst->error = "no velkcgi.pc installed in " + inst->stage;
  inst->pcdir = pc.substr(0, pc.rfind('/'));
  inst->libdir = inst->pcdir.substr(0, inst->pcdir.rfind('/'));
}

// A non-test build installed twice from one tree: as configured by default
// (Bare(): no stand-in) and with -DVELKCGI_INSTALL_STANDIN=ON (Installed()).
// Concurrent tests wait on a lock and then find the trees up to date. The
// staging directories are updated in place (cmake --install copies changed
// files only), never removed, since another test may be running a program
// from them.
struct Installs {
  Install bare, full;
};

const Installs& Both() {
  static Installs both;
  static bool done = false;
  if (done) return both;
  done = true;
  std::string top = vt::BinaryDir() + "/install-test";
  vt::MkdirP(top);
  int lock = open((top + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  flock(lock, LOCK_EX);
  std::string build = top + "/build";
  both.bare.stage = top + "/stage-bare";
  both.full.stage = top + "/stage";
  both.bare.prefix = both.full.prefix = "/usr/local";
  std::string log;
  std::string configure =
      "cmake -S " + Q(vt::SourceDir()) + " -B " + Q(build) + " -G " + Q(VELKCGI_INSTALL_GENERATOR) +
      " -DCMAKE_C_COMPILER=" + Q(VELKCGI_INSTALL_CC) +
      " -DCMAKE_CXX_COMPILER=" + Q(VELKCGI_INSTALL_CXX) +
      " -DVELKCGI_TEST_BUILD=OFF -DVELKCGI_BUILD_WARM=OFF -DVELKCGI_SANITIZE=OFF"
      " -DCMAKE_BUILD_TYPE="
      " -DCMAKE_INSTALL_PREFIX=" +
      both.full.prefix;
  // The options as a first configuration leaves them: no stand-in.
  std::string steps =
      "rm -f " + Q(build + "/CMakeCache.txt") + " && " + configure + " && cmake --build " +
      Q(build) + " -j$(nproc) && rm -rf " + Q(both.bare.stage) +
      " && DESTDIR=" + Q(both.bare.stage) + " cmake --install " + Q(build) + " && " + configure +
      " -DVELKCGI_INSTALL_STANDIN=ON && cmake --build " + Q(build) +
      " -j$(nproc) && DESTDIR=" + Q(both.full.stage) + " cmake --install " + Q(build);
  if (Capture(steps, &log) != 0) {
    both.bare.error = both.full.error = "installing failed:\n" + log;
  } else {
    FindPcDir(&both.bare);
    FindPcDir(&both.full);
  }
  flock(lock, LOCK_UN);
  close(lock);
  return both;
}

const Install& Installed() { return Both().full; }
const Install& Bare() { return Both().bare; }

// A staged library's NEEDED platform library is not where the linker looks
// for it (a real installation is): point it there.
std::string RpathLink(const Install& i) { return " -Wl,-rpath-link," + Q(i.libdir); }

std::string PkgEnv(const Install& i) {
  return "PKG_CONFIG_PATH=" + Q(i.pcdir) + " PKG_CONFIG_SYSROOT_DIR=" + Q(i.stage) + " ";
}

constexpr const char* kProgram = R"C(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkcgi.h>
#include <velkcgi/platform/vlibc.h>

int main(void) {
  CgiContext ctx;
  char text[] = "a%20b";
  char *key;
  memset(&ctx, 0, sizeof ctx);
  if (!VelkCgiSetOption(&ctx, VELKCGI_OPT_UID, 4294967295u)) return 1;
  printf("uid=%s\n", VelkCgiGetOption(&ctx, VELKCGI_OPT_UID, "-"));
  printf("key=%s\n", VLIBCSzHashGetValue(ctx.phOption, "uid"));
  printf("host=%d\n", VelkCgiOptionToCurIndex(VELKCGI_OPT_HOST));
  if (VelkCgiDecodeParam(text) != 0) return 2;
  printf("decoded=%s\n", text);
  /* An installed library reads the fixed paths as written, whatever
     VELKCGI_ROOT says. */
  key = VelkCgiGetRSAPublicKey();
  printf("key=%s\n", key != NULL ? key : "(none)");
  free(key);
  VelkCgiFree(&ctx);
  return 0;
}
)C";

constexpr const char* kWant = "uid=4294967295\nkey=4294967295\nhost=0\ndecoded=a b\nkey=(none)\n";

TEST(Install, PkgConfigBuildsAndRunsACProgram) {
  const Install& inst = Installed();
  ASSERT_EQ(inst.error, "");
  vt::TempRoot root;
  // A key file in the root: a relocating (test) build would find it.
  root.Write("/usr/velk/etc/ssl/cgi.key/public.key", "RELOCATED\n");
  std::string src = root.Path("/tmp/prog.c"), bin = root.Path("/tmp/prog");
  vt::WriteFile(src, kProgram);
  std::string out;
  ASSERT_EQ(Capture(PkgEnv(inst) + "pkg-config --cflags --libs velkcgi", &out), 0) << out;
  EXPECT_NE(out.find("-I" + inst.stage + inst.prefix + "/include"), std::string::npos) << out;
  // The program calls the platform's hash itself, so it names the platform
  // package too.
  ASSERT_EQ(Capture(std::string(VELKCGI_INSTALL_CC) + " -o " + Q(bin) + " " + Q(src) + " $(" +
                        PkgEnv(inst) + "pkg-config --cflags --libs velkcgi velkplatform)" +
                        RpathLink(inst),
                    &out),
            0)
      << out;
  std::string err;
  ASSERT_EQ(
      Capture("LD_LIBRARY_PATH=" + Q(inst.libdir) + " VELKCGI_ROOT=" + Q(root.dir()) + " " + Q(bin),
              &out, &err),
      0)
      << out << err;
  EXPECT_EQ(out, kWant) << err;
}

TEST(Install, WithoutTheOptionNoStandinIsInstalled) {
  const Install& inst = Bare();
  ASSERT_EQ(inst.error, "");
  std::string out;
  ASSERT_EQ(Capture("cd " + Q(inst.stage) + " && find . ! -type d | sort", &out), 0) << out;
  EXPECT_NE(out.find("/libvelkcgi.so.5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/sbin/velkcgi-layout\n"), std::string::npos) << out;
  for (const char* standin :
       {"libvelkplatform", "velkplatform.pc", "velkplatformTargets", "velkautoblock", "standin"})
    EXPECT_EQ(out.find(standin), std::string::npos) << standin << " installed:\n" << out;
  for (const char* query : {"--libs", "--libs --static", "--cflags"}) {
    ASSERT_EQ(Capture(PkgEnv(inst) + "pkg-config " + query + " velkcgi", &out), 0) << out;
    EXPECT_EQ(out.find("velkplatform"), std::string::npos) << query << ": " << out;
  }
  // With the option, the stand-in is a package of its own that velkcgi.pc
  // only names for static links, never as a library of every program.
  const Install& full = Installed();
  ASSERT_EQ(full.error, "");
  ASSERT_EQ(Capture(PkgEnv(full) + "pkg-config --libs velkcgi", &out), 0) << out;
  EXPECT_EQ(out.find("velkplatform"), std::string::npos) << out;
  ASSERT_EQ(Capture(PkgEnv(full) + "pkg-config --libs --static velkcgi", &out), 0) << out;
  EXPECT_NE(out.find("-lvelkplatform"), std::string::npos) << out;
}

TEST(Install, OnlyATestBuildBuildsTests) {
  ASSERT_EQ(Installed().error, "");
  // The tree of the installations was configured with the defaults and
  // built whole: no test, fuzzer or benchmark program in it, none for ctest.
  std::string build = vt::BinaryDir() + "/install-test/build", out;
  ASSERT_EQ(Capture("cd " + Q(build) +
                        " && find . -type f -perm -u+x \\( -name 'test_*' -o -name 'replay_*' -o"
                        " -name 'fuzz_*' -o -name '*_bench' -o -name velkbench \\) -print",
                    &out),
            0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(Capture("ctest --test-dir " + Q(build) + " -N", &out), 0) << out;
  EXPECT_NE(out.find("Total Tests: 0"), std::string::npos) << out;
  // Asking for tests without a test build is an error at configure time.
  vt::TempRoot root;
  for (const char* opt : {"-DVELKCGI_BUILD_TESTS=ON", "-DVELKCGI_FUZZ=ON"}) {
    EXPECT_NE(Capture("cmake -S " + Q(vt::SourceDir()) + " -B " + Q(root.Path("/tmp/b")) + " -G " +
                          Q(VELKCGI_INSTALL_GENERATOR) + " -DVELKCGI_TEST_BUILD=OFF " + opt,
                      &out),
              0)
        << opt << out;
    EXPECT_NE(out.find("needs -DVELKCGI_TEST_BUILD=ON"), std::string::npos) << opt << out;
  }
}

TEST(Install, ShippedFilesCarryNoRunpathAndNoCxxRuntime) {
  for (const Install* inst : {&Bare(), &Installed()}) {
    ASSERT_EQ(inst->error, "");
    std::string out;
    ASSERT_EQ(Capture("cd " + Q(inst->stage) +
                          " && find . -type f \\( -name '*.so.*' -o -path '*libexec*' \\) | sort",
                      &out),
              0);
    std::istringstream files(out);
    int seen = 0;
    for (std::string f; std::getline(files, f); ++seen) {
      std::string dyn;
      ASSERT_EQ(Capture("readelf -d " + Q(inst->stage + "/" + f), &dyn), 0) << dyn;
      EXPECT_EQ(dyn.find("RUNPATH"), std::string::npos) << f << dyn;
      EXPECT_EQ(dyn.find("RPATH"), std::string::npos) << f << dyn;
      EXPECT_EQ(dyn.find("libstdc++"), std::string::npos) << f << dyn;
      EXPECT_EQ(dyn.find("libgcc_s"), std::string::npos) << f << dyn;
    }
    EXPECT_GE(seen, inst == &Bare() ? 1 : 3) << out;
  }
}

TEST(Install, ReadmeExampleBuilds) {
  const Install& inst = Installed();
  ASSERT_EQ(inst.error, "");
  vt::TempRoot root;
  // The first C block of the README, built as it tells a reader to.
  std::string readme = vt::ReadFile(vt::SourceDir() + "/README.md");
  size_t begin = readme.find("```c\n");
  ASSERT_NE(begin, std::string::npos);
  begin += 5;
  size_t end = readme.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  std::string src = root.Path("/tmp/hello.c");
  vt::WriteFile(src, readme.substr(begin, end - begin));
  std::string out;
  EXPECT_EQ(Capture(std::string(VELKCGI_INSTALL_CC) + " -std=c99 -Wall -Wextra -Werror -o " +
                        Q(root.Path("/tmp/hello.cgi")) + " " + Q(src) + " $(" + PkgEnv(inst) +
                        "pkg-config --cflags --libs velkcgi)" + RpathLink(inst),
                    &out),
            0)
      << out;
}

TEST(Install, FindPackageGivesTheTarget) {
  const Install& inst = Installed();
  ASSERT_EQ(inst.error, "");
  vt::TempRoot root;
  std::string dir = root.Path("/tmp/consumer");
  vt::WriteFile(dir + "/prog.c", kProgram);
  vt::WriteFile(dir + "/CMakeLists.txt",
                "cmake_minimum_required(VERSION 3.20)\nproject(consumer C)\n"
                "find_package(velkcgi 5 REQUIRED)\nadd_executable(prog prog.c)\n"
                "target_link_libraries(prog PRIVATE velkcgi::velkcgi velkcgi::velkplatform)\n");
  std::string out;
  ASSERT_EQ(Capture("cmake -S " + Q(dir) + " -B " + Q(dir + "/b") +
                        " -DCMAKE_C_COMPILER=" + Q(VELKCGI_INSTALL_CC) + " -DCMAKE_PREFIX_PATH=" +
                        Q(inst.stage + inst.prefix) + " && cmake --build " + Q(dir + "/b"),
                    &out),
            0)
      << out;
  std::string err;
  ASSERT_EQ(Capture("LD_LIBRARY_PATH=" + Q(inst.libdir) + " " + Q(dir + "/b/prog"), &out, &err), 0)
      << out << err;
  EXPECT_EQ(out, kWant) << err;
  // Another major version is not this package.
  vt::WriteFile(dir + "/CMakeLists.txt",
                "cmake_minimum_required(VERSION 3.20)\nproject(consumer C)\n"
                "find_package(velkcgi 6 REQUIRED)\n");
  EXPECT_NE(Capture("cmake -S " + Q(dir) + " -B " + Q(dir + "/b6") +
                        " -DCMAKE_PREFIX_PATH=" + Q(inst.stage + inst.prefix),
                    &out),
            0);
}

TEST(Install, HeaderIsStrictC99AndCxx) {
  const Install& inst = Installed();
  ASSERT_EQ(inst.error, "");
  vt::TempRoot root;
  std::string src = root.Path("/tmp/h.c");
  vt::WriteFile(src,
                "#include <string.h>\n#include <velkcgi.h>\n"
                "#include <velkcgi/platform/velkplatform.h>\n"
                "int main(void) {\n  CgiContext c;\n  memset(&c, 0, sizeof c);\n"
                "  return VelkCgiInit(\"/\", &c) + c.nTimeout;\n}\n");
  std::string inc = " -I" + Q(inst.stage + inst.prefix + "/include");
  std::string out;
  EXPECT_EQ(Capture(std::string(VELKCGI_INSTALL_CC) +
                        " -std=c99 -pedantic-errors -Wall -Wextra -Werror -Wstrict-prototypes"
                        " -fsyntax-only" +
                        inc + " " + Q(src),
                    &out),
            0)
      << out;
  EXPECT_EQ(
      Capture(std::string(VELKCGI_INSTALL_CXX) +
                  " -x c++ -std=c++11 -Wall -Wextra -Werror -fsyntax-only" + inc + " " + Q(src),
              &out),
      0)
      << out;
}

TEST(Install, ExportsOnlyThePublicFamilies) {
  const Install& inst = Installed();
  ASSERT_EQ(inst.error, "");
  std::string out;
  ASSERT_EQ(Capture("nm -D --defined-only " + Q(inst.libdir + "/libvelkcgi.so.5"), &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  const std::regex sym(R"(^\S+ (\S) (\S+)$)");
  const std::regex family(R"(^(VelkCgi|VELKCgi)\w+$|^AutoBlockFailLoginSet$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, sym)) << line;
    names.insert(m[2]);
    EXPECT_TRUE(std::regex_match(m[2].str(), family)) << "exported: " << m[2];
  }
  for (const char* internal :
       {"VelkCgiRequestMethodKind", "VelkCgiRsaDecrypt", "VelkCgiTokenTimeValid"})
    EXPECT_EQ(names.count(internal), 0u) << internal;
  EXPECT_GT(names.size(), 40u);
}

TEST(Install, EveryDeclaredFunctionIsExported) {
  const Install& inst = Installed();
  ASSERT_EQ(inst.error, "");
  std::string out;
  ASSERT_EQ(
      Capture("nm -D --defined-only " + Q(inst.libdir + "/libvelkcgi.so.5") + " | awk '{print $3}'",
              &out),
      0)
      << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) names.insert(line);
  ASSERT_EQ(Capture("cat " + Q(inst.stage + inst.prefix + "/include/velkcgi") + "/*.h", &out), 0);
  const std::regex decl(R"(VELKCGI_EXPORT[^;(]*?\b(\w+)\s*\()");
  int declared = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), decl), end; it != end; ++it) {
    ++declared;
    EXPECT_EQ(names.count((*it)[1]), 1u) << "declared but not exported: " << (*it)[1];
  }
  EXPECT_GT(declared, 40);
}

}  // namespace
