// What a program started through the platform's exec gets of the process
// that starts it: a CGI process's environment holds the request (and with
// the warm server whatever a FastCGI client sent), its descriptors and
// signal settings are the request's too; none of it may reach a program
// that runs as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/child.h"
#include "support/root.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Variables a request or its client can set, each of which would change
// what the started program does.
const std::pair<std::string, std::string> kHostile[] = {
    {"LD_PRELOAD", VELKTEST_CHILD_MARKER_LIBRARY},
    {"LD_LIBRARY_PATH", "/tmp/attacker-libs"},
    {"VELK_SLICE_TMP_FILE", "/etc/shadow"},
    {"VELKBW_TRACE", "/tmp/attacker-trace"},
    {"HTTP_COOKIE", "id=attacker"},
    {"IFS", "x"},
    {"LC_ALL", "/tmp/attacker-locale"},  // a path, never a locale name
    {"LANG", "C.UTF-8"},
};

vt::ChildOptions HostileRequest(const vt::TempRoot& root) {
  vt::ChildOptions o;
  for (const auto& kv : kHostile) o.env.push_back(kv);
  o.env.emplace_back("VELKTEST_CHILD_MARKER", root.Path("/tmp/marker"));
  return o;
}

// Each program reports on itself, on its standard output (no shell between,
// which would block signals around its own forks): env its environment, ls
// its descriptors, cat its signal mask and ignored signals.
TEST(ExecChild, GetsAFixedEnvironmentNoDescriptorsAndDefaultSignals) {
  vt::TempRoot root;
  vt::ChildResult r = vt::RunChild(HostileRequest(root), [&] {
    // a descriptor without close-on-exec, a blocked and an ignored signal
    if (dup2(1, 57) != 57) return 90;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    signal(SIGTERM, SIG_IGN);
    int rc = VLIBCExec("/usr/bin/env", nullptr);
    fputs("--fds\n", stdout);
    fflush(stdout);
    rc |= VLIBCExec("/bin/ls", "/proc/self/fd", nullptr);
    fputs("--status\n", stdout);
    fflush(stdout);
    rc |= VLIBCExec("/bin/cat", "/proc/self/status", nullptr);
    return rc;
  });
  ASSERT_TRUE(r.returned) << r.LogText();
  ASSERT_EQ(r.ret, 0) << r.out;
  size_t fds_at = r.out.find("--fds\n"), status_at = r.out.find("--status\n");
  ASSERT_NE(status_at, std::string::npos) << r.out;
  std::string got = "\n" + r.out.substr(0, fds_at);
  EXPECT_NE(got.find("\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\nLANG=C.UTF-8\n"), std::string::npos) << got;
  for (const auto& kv : kHostile) {
    if (kv.first == "LANG") continue;
    EXPECT_EQ(got.find("\n" + kv.first + "="), std::string::npos) << kv.first << " in\n" << got;
  }
  EXPECT_EQ(got.find("\nVELKTEST_CHILD_MARKER="), std::string::npos) << got;
  std::string open_fds = "\n" + r.out.substr(fds_at + 6, status_at - fds_at - 6);
  EXPECT_EQ(open_fds.find("\n57\n"), std::string::npos) << open_fds;
  EXPECT_NE(open_fds.find("\n2\n"), std::string::npos) << open_fds;
  std::string status = r.out.substr(status_at);
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

// The stand-in's auto-block program, started for a failed login, neither
// loads a library the request named nor loses its own files.
TEST(ExecChild, AutoBlockCommandTakesNoPreloadOfTheRequest) {
  vt::TempRoot root;
  std::string tool = std::string(VELKTEST_STANDIN_BIN) + "/velkautoblock";
  vt::ChildResult r = vt::RunChild(HostileRequest(root), [&] {
    return VLIBCExec(tool.c_str(), "--attempt", "192.0.2.7", "VOS", nullptr);
  });
  ASSERT_TRUE(r.returned) << r.LogText();
  EXPECT_EQ(r.ret, 0) << r.LogText();
  EXPECT_FALSE(root.Exists("/tmp/marker")) << root.Read("/tmp/marker");
  EXPECT_NE(root.Read("/usr/velk/etc/private/autoblock/attempts").find("192.0.2.7 "),
            std::string::npos);
}

}  // namespace
