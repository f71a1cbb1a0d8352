// The copy loop and what the raw copies share around it (copy_loop.h).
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

// ---- the loop ----------------------------------------------------------------

CopyEnd CopyRaw(const CopyPolicy& policy, TargetFile& target, UploadStatus* status,
                UploadProgressFn progress, uint64_t* counter, uint64_t* written) {
  int in = PrepareInput();
  if (in < 0) {
    status->code = -9;
    return CopyEnd::kFailed;
  }
  NonBlockingInput nonblocking;
  std::unique_ptr<char[]> buf;  // only when the data cannot be moved
  const int wait = ReadWaitSeconds();
  int64_t previous = 0;
  WriteBehind behind;
  // Logs a failed wait or read and gives the copy's end.
  auto failed = [&](const InputRead& r) {
    switch (r.kind) {
      case InputRead::kTimeout:
      case InputRead::kWaitFailed:
        status->code = -7;
        LogError("%s:%d (pid=%d) NO data within %d seconds, return=%d, errno=%s", kSrc, __LINE__,
                 static_cast<int>(getpid()), wait, r.kind == InputRead::kTimeout ? 0 : -1,
                 strerror(r.err));
        break;
      case InputRead::kNotReady:
        status->code = -7;
        LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
                 strerror(r.err));
        break;
      default:
        status->code = -9;
        LogError("%s:%d failed to read from stdin, errno=%s", kSrc, __LINE__, strerror(r.err));
        break;
    }
    return CopyEnd::kFailed;
  };
  // From a pipe the data is moved into the file by the kernel (splice), without
  // passing through a buffer of ours; where the file cannot take it that way
  // (a slice file opened for appending, some file systems), read and write.
  bool moving = g_input_nonblocking && !policy.wait_first;
  for (;;) {
    if (policy.wait_first) {
      InputRead w = WaitForInput(in, wait);
      if (w.kind != InputRead::kData) return failed(w);
    }
    size_t chunk = policy.chunk;
    if (policy.before_read && !policy.before_read(&chunk, previous)) return CopyEnd::kFailed;
    size_t n = 0;
    bool ok = true;
    if (moving) {
      if (HangUpCaught()) return failed({InputRead::kWaitFailed, 0, EINTR});
      ssize_t m =
          splice(in, nullptr, target.fd(), nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m == 0) return CopyEnd::kEndOfInput;
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          InputRead w = WaitForInput(in, wait);
          if (w.kind != InputRead::kData) return failed(w);
          continue;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
          moving = false;
          continue;
        }
        ok = false;
      }
      n = m > 0 ? static_cast<size_t>(m) : 0;
    } else {
      if (!buf) buf.reset(new char[policy.chunk]);
      InputRead r = ReadInput(in, buf.get(), chunk, wait);
      if (r.kind == InputRead::kEnd) return CopyEnd::kEndOfInput;
      if (r.kind != InputRead::kData) return failed(r);
      n = static_cast<size_t>(r.n);
      ok = WriteAll(target.fd(), buf.get(), n);
    }
    if (!ok) {
      int err = errno;
      status->code = policy.write_code(err);
      if (policy.write_names_target)
        LogError("%s:%d failed to write file %s, read size=%d, errno=%s(%d)", kSrc, __LINE__,
                 target.c_str(), static_cast<int>(n), strerror(err), err);
      else
        LogError("%s:%d failed to write read size=%d, errno=%s(%d)", kSrc, __LINE__,
                 static_cast<int>(n), strerror(err), err);
      return CopyEnd::kFailed;
    }
    behind.Wrote(target.fd(), n);
    status->received += n;
    *written += n;
    if (counter != nullptr) *counter += n;
    CallProgress(progress, status);
    previous = static_cast<int64_t>(n);
    if (policy.after_write && !policy.after_write(n)) return CopyEnd::kFailed;
    if (policy.enough && policy.enough()) return CopyEnd::kEnough;
  }
}

// ---- the end of a stored file ------------------------------------------------

namespace {

// The new size of the file after the trailer is cut, or -1 when its end is
// no trailer of the rule. The short trailer ends a last file part: CR LF,
// the boundary line, "--", CR LF (L + 6 bytes; RFC 2046 5.1.1). The long
// one is a file part followed by one more part of 2L + 69 bytes in all: it
// starts with CR LF, the boundary line and CR LF, and ends with the short
// trailer. Either must lie within the bytes this request wrote: a piece
// shorter than the trailer, or a file part that is not the last part,
// would otherwise lose earlier data (or earlier pieces).
int64_t CutSize(int fd, uint64_t fileCount, uint64_t written, const char* boundary,
                TrailerRule rule) {
  const std::string b(boundary);
  const std::string shortTrailer = "\r\n" + b + "--\r\n";
  if (rule == TrailerRule::kShortOrLong) {
    const std::string head = "\r\n" + b + "\r\n";
    const uint64_t longLen = 2 * b.size() + 69;
    if (fileCount >= longLen && written >= longLen &&
        FileEndsWith(fd, fileCount, written, shortTrailer.data(), shortTrailer.size()) &&
        FileEndsWith(fd, fileCount - longLen + head.size(), written - longLen + head.size(),
                     head.data(), head.size()))
      return static_cast<int64_t>(fileCount - longLen);
  }
  if (FileEndsWith(fd, fileCount, written, shortTrailer.data(), shortTrailer.size()))
    return static_cast<int64_t>(fileCount - shortTrailer.size());
  return -1;
}

}  // namespace

bool FinishRawCopy(TargetFile& target, UploadStatus* status, const char* boundary, TrailerRule rule,
                   uint64_t fileCount, uint64_t written) {
  if (status->received != status->total) {
    status->code = -5;
    LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
             static_cast<unsigned long long>(status->received),
             static_cast<unsigned long long>(status->total));
    return false;
  }
  int64_t size = CutSize(target.fd(), fileCount, written, boundary, rule);
  if (size < 0) {
    status->code = -5;
    LogError("%s:%d upload not done, no closing boundary at the end of path=%s", kSrc, __LINE__,
             target.c_str());
    return false;
  }
  if (ftruncate(target.fd(), static_cast<off_t>(size)) != 0) {
    status->code = -9;
    LogError("%s:%d failed to ftruncate, path=%s, size to truncate=%llu, errno=%s", kSrc, __LINE__,
             target.c_str(), static_cast<unsigned long long>(size), strerror(errno));
    return false;
  }
  // One sync after the cut: the size on the disk is the final one.
  return target.Commit(status);
}

}  // namespace upload
}  // namespace velk
