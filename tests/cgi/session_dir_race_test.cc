// The first requests after boot create the session directory together:
// every one of them must get a context, not only the one whose mkdir won.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/root.h"
#include "velkcgi.h"

TEST(SessionDirRace, ConcurrentFirstRequestsAllInitialise) {
  for (int round = 0; round < 5; ++round) {
    vt::TempRoot root;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 16; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        char c;
        if (read(gate[0], &c, 1) < 0) _exit(3);  // released all at once
        CgiContext ctx{};
        int ok = VelkCgiInitEx(&ctx, 15, 0, "current.users", "/tmp");
        VelkCgiFree(&ctx);
        _exit(ok == 1 ? 0 : 1);
      }
      kids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // end of file wakes every child
    int failures = 0;
    for (pid_t pid : kids) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failures;
    }
    EXPECT_EQ(failures, 0) << "round " << round;
  }
}
