// A process that starts pam_wrapper has a /tmp of its own: its working
// directory ("/tmp/pam.<character>") and whatever else it puts in /tmp are
// seen by no other process, while the test root stays shared.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "login_fixture.h"

namespace {

// The number of names in /tmp starting with "pam.".
int PamDirs() {
  int n = 0;
  DIR* d = opendir("/tmp");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "pam.", 4) == 0) ++n;
  closedir(d);
  return n;
}

TEST(LoginPrivateTmp, PamChildrenShareNoTmpWithEachOtherOrTheMachine) {
  if (!vt::PamHasPrivateTmp()) GTEST_SKIP() << "no mount namespace here: StartPam takes a lock";
  loginfx::World w;
  const std::string probe = "/tmp/velktest-probe." + std::to_string(getpid());
  const std::string shared = w.root().Path("/tmp/from-child");
  for (int i = 0; i < 2; ++i) {
    vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      // The other child's probe is not here, though it left it behind.
      if (access(probe.c_str(), F_OK) == 0) return 10;
      FILE* f = fopen(probe.c_str(), "w");
      if (f == nullptr) return 11;
      fclose(f);
      // The test root is the machine's: what is written there stays.
      f = fopen((shared + std::to_string(i)).c_str(), "w");
      if (f == nullptr) return 12;
      fclose(f);
      printf("PAMDIRS=%d\n", PamDirs());
      LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL, 0, "webui");
      char sid[128];
      return VelkCgiLogin(ctx, sid, sizeof sid, &info);
    });
    ASSERT_TRUE(r.returned) << r.err;
    EXPECT_EQ(r.ret, 1) << r.out << r.LogText();
    // pam_wrapper made exactly one working directory, in the child's /tmp.
    EXPECT_NE(r.out.find("PAMDIRS=1\n"), std::string::npos) << r.out;
    EXPECT_TRUE(w.root().Exists("/tmp/from-child" + std::to_string(i)));
  }
  EXPECT_NE(access(probe.c_str(), F_OK), 0) << probe << " reached the machine's /tmp";
  unlink(probe.c_str());
}

}  // namespace
