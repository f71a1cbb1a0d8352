// What the copies of a file part share around the copy itself (copy_loop.h).
#include "upload/copy_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"

namespace velk {
namespace upload {

// ---- the start and end of a stored copy ----------------------------------------

bool StartRawCopy(TargetFile& target, bool slice, int (*openCode)(int), UploadStatus* status,
                  uint64_t* fileCount) {
  *fileCount = 0;
  struct stat st;
  if (slice && target.StatName(&st) != 0) {
    LogError("%s:%d failed to open path=%s", kSrc, __LINE__, target.c_str());
    return false;
  }
  if (target.Open(slice) < 0) {
    int err = errno;
    status->code = openCode(err);
    LogError("%s:%d failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, target.c_str(),
             strerror(err), err);
    return false;
  }
  if (slice) *fileCount = target.OpenedSize();
  return true;
}

int EndRawCopy(bool ok, CgiContext* ctx, TargetFile& target, const char* name, const char* fileName,
               UploadProgressFn progress, UploadStatus* status) {
  if (ok) {
    target.Keep();
    target.Close();
    UploadSetFileParams(ctx, target.c_str(), name, fileName);
    return 1;
  }
  UploadDrainInput(nullptr);
  LogError("%s:%d failed to load file", kSrc, __LINE__);
  if (status != nullptr && status->code < 0) CallProgress(progress, status);
  return -1;
}

// ---- hang-up -----------------------------------------------------------------

namespace {

constexpr int kHangUpSignals[] = {SIGTERM, SIGHUP, SIGPIPE};
volatile sig_atomic_t g_caught = 0;
int g_guards = 0;  // nesting: the copies call each other
struct sigaction g_old[3];
bool g_installed[3];
// Outside the waits the caught signals are blocked, so that one that comes
// while the copy writes is seen by the next wait (or HangUpCaught) instead
// of slipping in just before a wait starts. g_wait_mask: the mask the waits
// use, the one from before the guard.
sigset_t g_wait_mask;
bool g_masked = false;

void OnHangUp(int sig) { g_caught = sig; }

}  // namespace

bool HangUpCaught() {
  if (g_caught != 0) return true;
  if (!g_masked) return false;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (size_t i = 0; i < 3; ++i)
    if (g_installed[i] && sigismember(&pending, kHangUpSignals[i]) == 1) return true;
  return false;
}

const sigset_t* HangUpWaitMask() { return g_masked ? &g_wait_mask : nullptr; }

HangUpGuard::HangUpGuard() {
  if (g_guards++ > 0) return;
  g_caught = 0;
  for (size_t i = 0; i < 3; ++i) {
    g_installed[i] = false;
    if (sigaction(kHangUpSignals[i], nullptr, &g_old[i]) != 0) continue;
    if ((g_old[i].sa_flags & SA_SIGINFO) != 0 || g_old[i].sa_handler != SIG_DFL) continue;
    struct sigaction sa = {};
    sa.sa_handler = OnHangUp;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked wait returns at once
    g_installed[i] = sigaction(kHangUpSignals[i], &sa, nullptr) == 0;
  }
  sigset_t block;
  sigemptyset(&block);
  for (size_t i = 0; i < 3; ++i)
    if (g_installed[i]) sigaddset(&block, kHangUpSignals[i]);
  g_masked = sigisemptyset(&block) == 0 && sigprocmask(SIG_BLOCK, &block, &g_wait_mask) == 0;
}

HangUpGuard::~HangUpGuard() {
  if (--g_guards > 0) return;
  // A signal still pending reaches OnHangUp here, before the old actions
  // come back.
  if (g_masked) sigprocmask(SIG_SETMASK, &g_wait_mask, nullptr);
  g_masked = false;
  for (size_t i = 0; i < 3; ++i)
    if (g_installed[i]) sigaction(kHangUpSignals[i], &g_old[i], nullptr);
  int sig = g_caught;
  g_caught = 0;
  // The partial file is gone by now: let the signal do what it came for.
  if (sig != 0) raise(sig);
}

// ---- standard input ----------------------------------------------------------

namespace {
bool g_pipe_enlarged = false;
}

int PrepareInput() {
  int fd = fileno(stdin);
  if (fd < 0) {
    LogError("%s:%d failed to get fileno of stdin, errno=%s", kSrc, __LINE__, strerror(errno));
    return -1;
  }
  if (!g_pipe_enlarged) {
    g_pipe_enlarged = true;
    struct stat st;
    // A larger pipe lets the web server write a whole chunk while the copy
    // writes the previous one. Only a hint: a limit (pipe-max-size,
    // pipe-user-pages-soft) leaves the pipe as it was.
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      int now = fcntl(fd, F_GETPIPE_SZ);
      if (now >= 0 && static_cast<size_t>(now) < kCopyChunk)
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kCopyChunk));
    }
  }
  return fd;
}

NonBlockingInput::NonBlockingInput() {
  if (g_input_nonblocking) return;  // an outer copy already did it
  int fd = fileno(stdin);
  if (fd < 0) return;
  // Only a pipe: the flag belongs to the open file, which a socket handed
  // over by the web server may share with the server itself.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  fd_ = fd;
  flags_ = flags;
  g_input_nonblocking = true;
}

NonBlockingInput::~NonBlockingInput() {
  if (fd_ < 0) return;
  fcntl(fd_, F_SETFL, flags_);
  g_input_nonblocking = false;
}

}  // namespace upload
}  // namespace velk
