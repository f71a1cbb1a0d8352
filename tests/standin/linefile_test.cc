/*
 * Checks the calls that find, replace, delete and append single lines of a text file. Lines are
 * chosen by a substring they contain, and the first match is the one used. Results are 1 for done,
 * 0 for no match and -1 for failure. The later tests fork real processes to show that appended
 * lines stay whole under concurrency and when a write is cut short.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/root.h"
#include "velkcgi/platform/vlibc.h"

namespace {

TEST(LineFile, GetFirstContainingLine) {
  vt::TempRoot root;
  root.Write("/tmp/l", "{\"id\":\"aaa\"}\n{\"id\":\"bbb\",\"n\":1}\n{\"id\":\"bbb\",\"n\":2}\n");
  std::string p = root.Path("/tmp/l");
  char buf[64];
  EXPECT_EQ(VLIBCFileGetLine(p.c_str(), "bbb", buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "{\"id\":\"bbb\",\"n\":1}");
  EXPECT_EQ(VLIBCFileGetLine(p.c_str(), "ccc", buf, sizeof buf, 0), 0);
  // Room for five characters and the terminator; the cut line is still reported as found.
  char small[6];
  EXPECT_EQ(VLIBCFileGetLine(p.c_str(), "aaa", small, sizeof small, 0), 1);
  EXPECT_STREQ(small, "{\"id\"");
  EXPECT_EQ(VLIBCFileGetLine(root.Path("/tmp/none").c_str(), "a", buf, sizeof buf, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
}

TEST(LineFile, LongLineIsOneLine) {
  vt::TempRoot root;
  std::string longline(3000, 'x');
  root.Write("/tmp/l", longline + "MARK\nnext\n");
  char buf[100];
  // The marker sits beyond any fixed read size: it still belongs to line one.
  EXPECT_EQ(VLIBCFileGetLine(root.Path("/tmp/l").c_str(), "MARK", buf, sizeof buf, 0), 1);
  // The match lies beyond the 99 characters returned, so a caller may not find its search text in
  // the buffer.
  EXPECT_EQ(std::string(buf), std::string(99, 'x'));
}

TEST(LineFile, SetLineReplacesOrDeletesFirstMatchOnly) {
  vt::TempRoot root;
  root.Write("/tmp/l", "a1\nb1\na2\n", 0600);
  std::string p = root.Path("/tmp/l");
  // A null replacement deletes the line. Both a1 and a2 contain "a", but only a1 goes.
  EXPECT_EQ(VLIBCFileSetLine(p.c_str(), "a", nullptr, 0), 1);
  EXPECT_EQ(root.Read("/tmp/l"), "b1\na2\n");
  // A newline at the end of the new text is accepted and not doubled; one in the middle, as in
  // "x\ny" below, is refused.
  EXPECT_EQ(VLIBCFileSetLine(p.c_str(), "a2", "c\n", 0), 1);
  EXPECT_EQ(root.Read("/tmp/l"), "b1\nc\n");
  EXPECT_EQ(VLIBCFileSetLine(p.c_str(), "zz", nullptr, 0), 0);
  EXPECT_EQ(root.Read("/tmp/l"), "b1\nc\n");
  EXPECT_EQ(VLIBCFileSetLine(p.c_str(), "b1", "x\ny", 0), -1);
  EXPECT_EQ(VLIBCFileSetLine(root.Path("/tmp/none").c_str(), "a", nullptr, 0), -1);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LineFile, AddLineAppendsCreatesOwnerOnlyAndRefusesBreaks) {
  vt::TempRoot root;
  std::string p = root.Path("/tmp/new");
  mode_t old = umask(0);
  EXPECT_EQ(VLIBCFileAddLine(p.c_str(), nullptr, "one", 512), 1);
  umask(old);
  EXPECT_EQ(VLIBCFileAddLine(p.c_str(), nullptr, "two\n", 512), 1);
  std::string big(2000, 'z');  // the size argument does not cut lines
  EXPECT_EQ(VLIBCFileAddLine(p.c_str(), nullptr, big.c_str(), 512), 1);
  EXPECT_EQ(VLIBCFileAddLine(p.c_str(), nullptr, "x\n{\"id\":\"forged\"}", 512), -1);
  EXPECT_EQ(root.Read("/tmp/new"), "one\ntwo\n" + big + "\n");
  // With a search text given, the new line goes right after the matching line instead of at the
  // end.
  EXPECT_EQ(VLIBCFileAddLine(p.c_str(), "one", "after-one", 512), 1);
  EXPECT_EQ(root.Read("/tmp/new"), "one\nafter-one\ntwo\n" + big + "\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LineFile, ConcurrentAppendsKeepEveryLineWhole) {
  vt::TempRoot root;
  std::string p = root.Path("/tmp/many");
  const int kProcs = 4, kLines = 200;
  for (int i = 0; i < kProcs; ++i) {
    if (fork() == 0) {
      // One letter per process makes a mixed line visible, and 600 bytes exceeds the 512 passed as
      // size.
      std::string line(600, static_cast<char>('a' + i));
      for (int j = 0; j < kLines; ++j) VLIBCFileAddLine(p.c_str(), nullptr, line.c_str(), 512);
      // The child must end here, or it would fork further and run the parent's checks.
      _exit(0);
    }
  }
  for (int i = 0; i < kProcs; ++i) wait(nullptr);
  std::string all = root.Read("/tmp/many");
  size_t pos = 0;
  int count = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 600u) << "line " << count;
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
    pos = nl + 1;
    ++count;
  }
  // Whole lines alone would not reveal a lost append; the total of 4 * 200 = 800 does.
  EXPECT_EQ(count, kProcs * kLines);
}

// A write cut short (here by a file-size limit, as by a full disk) leaves
// no part of the line: the next line appended would continue it.
TEST(LineFile, ShortAppendLeavesNoPartOfTheLine) {
  for (bool exists : {true, false}) {
    vt::TempRoot root;
    if (exists) root.Write("/tmp/l", "one\n");
    std::string p = root.Path("/tmp/l");
    // The size limit is set in a child so that the parent can still append afterwards.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // By default this signal kills the process; ignored, it lets the write return an error the
      // library can handle.
      signal(SIGXFSZ, SIG_IGN);
      // The line takes 20 bytes with its newline. Ten fit in a new file and six after "one\n", so
      // the write starts but cannot finish.
      struct rlimit rl = {10, 10};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
      // The error code lives in the child's memory, so it is checked here and passed on as exit
      // status: 0 as expected, 1 otherwise.
      _exit(VLIBCFileAddLine(p.c_str(), nullptr, "a line of twenty ch", 512) == -1 &&
                    VLIBCErrGet() == VLIBC_ERR_WRITE
                ? 0
                : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "exists " << exists;
    EXPECT_EQ(root.Read("/tmp/l"), exists ? "one\n" : "") << "exists " << exists;
    EXPECT_EQ(VLIBCFileAddLine(p.c_str(), nullptr, "two", 512), 1);
    EXPECT_EQ(root.Read("/tmp/l"), exists ? "one\ntwo\n" : "two\n") << "exists " << exists;
  }
}

}  // namespace
