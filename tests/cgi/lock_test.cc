#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/root.h"
#include "velkcgi.h"

// Counts the flock(2) calls of this process while counting is on, then does
// the real call: the attempts of the lock loop are seen without timing it.
namespace {
int g_flock_calls = 0;
bool g_counting = false;
}  // namespace

extern "C" int flock(int fd, int op) {
  using Fn = int (*)(int, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "flock"));
  if (g_counting) ++g_flock_calls;
  return real(fd, op);
}

namespace {

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Holds an exclusive lock on path through a descriptor of its own (flock
// locks of two open files conflict even within one process).
class Holder {
 public:
  explicit Holder(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~Holder() { close(fd_); }

 private:
  int fd_;
};

int CountedBegin(const std::string& path, int ms) {
  g_flock_calls = 0;
  g_counting = true;
  int fd = VelkCgiBeginCriticalSection(path.c_str(), ms);
  g_counting = false;
  return fd;
}

TEST(Lock, AttemptsFollowTheTimeout) {
  vt::TempRoot root;
  std::string p = root.Path("/tmp/test.lock");
  struct {
    int ms;
    int attempts;
  } rows[] = {{0, 1}, {99, 1}, {100, 2}, {250, 3}};
  Holder held(p);
  for (const auto& r : rows) {
    int before = OpenFds();
    EXPECT_EQ(CountedBegin(p, r.ms), -1) << "timeout " << r.ms;
    EXPECT_EQ(g_flock_calls, r.attempts) << "timeout " << r.ms;
    EXPECT_EQ(OpenFds(), before) << "descriptor leaked, timeout " << r.ms;
  }
}

TEST(Lock, FreeLockIsTakenAtOnceAndReleasedByEnd) {
  vt::TempRoot root;
  std::string p = root.Path("/tmp/free.lock");
  mode_t old = umask(0);
  int fd = CountedBegin(p, 250);
  umask(old);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(g_flock_calls, 1);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // While held, another open of the file cannot take it.
  EXPECT_EQ(VelkCgiBeginCriticalSection(p.c_str(), 0), -1);
  EXPECT_EQ(VelkCgiEndCriticalSection(fd), 0);
  int again = VelkCgiBeginCriticalSection(p.c_str(), 0);
  EXPECT_GE(again, 0);
  EXPECT_EQ(VelkCgiEndCriticalSection(again), 0);
  EXPECT_EQ(VelkCgiEndCriticalSection(again), -1);  // already closed
  EXPECT_EQ(VelkCgiEndCriticalSection(-1), -1);
}

TEST(Lock, MinusTwoCases) {
  vt::TempRoot root;
  std::string p = root.Path("/tmp/x.lock");
  EXPECT_EQ(VelkCgiBeginCriticalSection(nullptr, 100), -2);
  EXPECT_EQ(VelkCgiBeginCriticalSection(p.c_str(), -1), -2);
  EXPECT_FALSE(root.Exists("/tmp/x.lock"));
  EXPECT_EQ(VelkCgiBeginCriticalSection(root.Path("/tmp/no/dir.lock").c_str(), 0), -2);
  EXPECT_EQ(VelkCgiBeginCriticalSection(root.Path("/tmp").c_str(), 0), -2);  // a directory
}

TEST(Lock, PlantedLinkFifoOrForeignFileIsRefused) {
  vt::TempRoot root;
  // A link in a shared directory must not make us create or lock its target.
  std::string target = root.Path("/etc/victim");
  ASSERT_EQ(symlink(target.c_str(), root.Path("/tmp/link.lock").c_str()), 0);
  EXPECT_EQ(VelkCgiBeginCriticalSection(root.Path("/tmp/link.lock").c_str(), 0), -2);
  EXPECT_FALSE(root.Exists("/etc/victim"));
  // A FIFO would block the open.
  ASSERT_EQ(mkfifo(root.Path("/tmp/fifo.lock").c_str(), 0666), 0);
  EXPECT_EQ(VelkCgiBeginCriticalSection(root.Path("/tmp/fifo.lock").c_str(), 0), -2);
  // A file someone else owns could be held by them forever.
  if (geteuid() == 0) {
    root.Write("/tmp/foreign.lock", "");
    ASSERT_EQ(chown(root.Path("/tmp/foreign.lock").c_str(), 65534, 65534), 0);
    EXPECT_EQ(VelkCgiBeginCriticalSection(root.Path("/tmp/foreign.lock").c_str(), 0), -2);
  }
}

}  // namespace
