// Readers of the request body: the line reader, the 64 KiB window and the
// drain. All read the raw standard-input descriptor (never the stdio buffer
// of stdin, so the file data after the part headers stays in the descriptor
// for the raw copies) and wait with pselect() with a fresh time-out for each
// read that would block, so that a stalled client ends in a time-out
// instead of a hang. The line reader looks at what the input holds first
// (without consuming it) and takes a line with one read that ends at its
// line feed.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {
namespace {

// Test builds may shorten the waits so that time-out paths run in seconds:
// VELKCGI_UPLOAD_WAIT replaces the 3600-second wait before each read of the
// body, VELKCGI_UPLOAD_DRAIN_WAIT the 10-second wait of the drain (whole
// seconds, at least 1). An installed build always waits 3600 and 10 seconds.
int Wait(const char* var, int standard) {
#ifdef VELKCGI_TEST_BUILD
  if (const char* v = secure_getenv(var)) {
    int n = atoi(v);
    if (n > 0) return n;
  }
#else
  (void)var;
#endif
  return standard;
}

int StdinFd() {
  int fd = fileno(stdin);
  if (fd < 0)
    LogError("%s:%d failed to get fileno of stdin, errno=%s", kSrc, __LINE__, strerror(errno));
  return fd;
}

}  // namespace

int ReadWaitSeconds() { return Wait("VELKCGI_UPLOAD_WAIT", 3600); }
int DrainWaitSeconds() { return Wait("VELKCGI_UPLOAD_DRAIN_WAIT", 10); }

int WaitReadable(int fd, long ms, const sigset_t* mask) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  int r = pselect(fd + 1, &set, nullptr, nullptr, &ts, mask);
  if (r < 0) return -1;
  if (r == 0) return 0;
  return FD_ISSET(fd, &set) ? 1 : -2;
}

namespace {

long NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool g_input_nonblocking = false;

InputRead WaitForInput(int fd, int wait) {
  if (HangUpCaught()) return {InputRead::kWaitFailed, 0, EINTR};
  const long end = NowMs() + static_cast<long>(wait) * 1000;
  int w;
  // A wait interrupted by a signal goes on with the time left.
  while ((w = WaitReadable(fd, std::max(0L, end - NowMs()), HangUpWaitMask())) == -1 &&
         errno == EINTR && !HangUpCaught()) {
  }
  if (w == 1) return {InputRead::kData, 0, 0};
  int err = errno;
  if (w == 0) return {InputRead::kTimeout, 0, err};
  if (w == -2) return {InputRead::kNotReady, 0, err};
  return {InputRead::kWaitFailed, 0, err};
}

InputRead ReadInput(int fd, void* buf, size_t n, int wait) {
  if (HangUpCaught()) return {InputRead::kWaitFailed, 0, EINTR};
  bool waited = false;
  if (!g_input_nonblocking) {
    InputRead w = WaitForInput(fd, wait);
    if (w.kind != InputRead::kData) return w;
    waited = true;
  }
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r > 0) return {InputRead::kData, r, 0};
    if (r == 0) return {InputRead::kEnd, 0, 0};
    int err = errno;
    if (err == EINTR && !HangUpCaught()) continue;
    // Ready but nothing to read: another reader of the descriptor took it.
    if ((err != EAGAIN && err != EWOULDBLOCK) || waited) return {InputRead::kReadFailed, r, err};
    InputRead w = WaitForInput(fd, wait);
    if (w.kind != InputRead::kData) return w;
    waited = !g_input_nonblocking;
  }
}

}  // namespace upload
}  // namespace velk

namespace velk {
namespace upload {
namespace {

// Copies up to n bytes of the input that are already there into buf
// without consuming them, so that a line can be taken with one read that
// ends exactly at its line feed (the file data after the part headers
// must stay in the descriptor for the raw copies). >0 the bytes seen; 0
// the end of the input; -1 with EAGAIN: nothing there yet; -1 otherwise:
// this kind of input cannot be looked at (read it a byte at a time).
ssize_t PeekInput(int fd, char* buf, size_t n) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISFIFO(st.st_mode)) {
    // tee() duplicates what the pipe holds into a pipe of our own.
    static int peek[2] = {-1, -1};
    if (peek[0] < 0 && pipe2(peek, O_CLOEXEC | O_NONBLOCK) != 0) {
      peek[0] = peek[1] = -1;
      errno = ENOTSUP;
      return -1;
    }
    ssize_t t = tee(fd, peek[1], n, SPLICE_F_NONBLOCK);
    if (t <= 0) {
      if (t < 0 && errno != EAGAIN) errno = ENOTSUP;
      return t;
    }
    ssize_t got = 0;
    while (got < t) {
      ssize_t r = read(peek[0], buf + got, static_cast<size_t>(t - got));
      if (r <= 0) {
        errno = ENOTSUP;
        return -1;
      }
      got += r;
    }
    return got;
  }
  if (S_ISSOCK(st.st_mode)) {
    ssize_t r = recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) errno = ENOTSUP;
    return r;
  }
  if (S_ISREG(st.st_mode)) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    ssize_t r = at < 0 ? -1 : pread(fd, buf, n, at);
    if (r < 0) errno = ENOTSUP;
    return r;
  }
  errno = ENOTSUP;
  return -1;
}

}  // namespace

namespace {

// The line reader's failures: waits, read errors and the end of input.
int LineFailure(const InputRead& r, int wait, UploadStatus* status) {
  switch (r.kind) {
    case InputRead::kTimeout:
    case InputRead::kWaitFailed:
      if (status != nullptr) status->code = -7;
      LogError("%s:%d no data within %d seconds", kSrc, __LINE__, wait);
      return -1;
    case InputRead::kNotReady:
      if (status != nullptr) status->code = -9;
      LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
               strerror(r.err));
      return -1;
    case InputRead::kEnd:
      if (status != nullptr) status->code = -5;
      LogError("%s:%d failed to read \\n, read size=%d, errno=%s", kSrc, __LINE__, 0,
               strerror(r.err));
      return -1;
    default:
      if (status != nullptr) status->code = -9;
      LogError("%s:%d failed to read from stdin, read size=%d, errno=%s", kSrc, __LINE__,
               static_cast<int>(r.n), strerror(r.err));
      return -1;
  }
}

}  // namespace

int ReadLine(char* buf, int size, UploadStatus* status) {
  if (buf == nullptr || size < 1) return -1;
  int fd = fileno(stdin);
  if (fd < 0) {
    LogError("%s:%d failed to get fileno of stdin, errno=%s", kSrc, __LINE__, strerror(errno));
    if (status != nullptr) status->code = -9;
    return -1;
  }
  memset(buf, 0, static_cast<size_t>(size));
  int stored = 0;
  const int wait = ReadWaitSeconds();
  char seen[4096];
  bool canPeek = true;
  for (;;) {
    if (stored == size - 1) {
      // The line is cut: the next byte is lost.
      char c;
      InputRead r = ReadInput(fd, &c, 1, wait);
      if (r.kind != InputRead::kData) return LineFailure(r, wait, status);
      break;
    }
    if (canPeek) {
      size_t want = std::min(sizeof seen, static_cast<size_t>(size - 1 - stored));
      ssize_t p = PeekInput(fd, seen, want);
      if (p < 0 && errno == EAGAIN) {
        InputRead w = WaitForInput(fd, wait);
        if (w.kind != InputRead::kData) return LineFailure(w, wait, status);
        continue;
      }
      // The input may end without a line end after the last line (the close
      // delimiter needs none): that line is given as it is.
      if (p == 0) {
        if (stored > 0) break;
        return LineFailure({InputRead::kEnd, 0, 0}, wait, status);
      }
      if (p > 0) {
        const void* lf = memchr(seen, '\n', static_cast<size_t>(p));
        size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - seen) + 1
                                    : static_cast<size_t>(p);
        ssize_t r = read(fd, buf + stored, take);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return LineFailure({InputRead::kReadFailed, r, errno}, wait, status);
        stored += static_cast<int>(r);
        if (buf[stored - 1] == '\n') break;
        continue;
      }
      canPeek = false;
    }
    char c;
    InputRead r = ReadInput(fd, &c, 1, wait);
    if (r.kind == InputRead::kEnd && stored > 0) break;
    if (r.kind != InputRead::kData) return LineFailure(r, wait, status);
    buf[stored++] = c;
    if (c == '\n') break;
  }
  if (status != nullptr) status->received += strlen(buf);
  return 0;
}

char* BufferTakeLine(UploadReadBuffer* rb) {
  if (rb == nullptr || rb->cursor == nullptr) return nullptr;
  char* line = rb->cursor;
  size_t len = static_cast<size_t>(rb->length);
  char* lf = static_cast<char*>(memchr(line, '\n', len));
  if (lf != nullptr) {
    if (lf != line && lf[-1] == '\r')
      lf[-1] = '\0';
    else
      *lf = '\0';
    size_t used = static_cast<size_t>(lf - line) + 1;
    rb->cursor += used;
    rb->length -= static_cast<int32_t>(used);
    return line;
  }
  if (rb->length < rb->capacity) return nullptr;
  // A full window without a line feed is one line; the spare bytes after
  // the window hold its terminator.
  line[rb->capacity] = '\0';
  rb->length = 0;
  return line;
}

int BufferFill(UploadReadBuffer* rb) {
  if (rb == nullptr) {
    LogError("%s:%d bad parameters", kSrc, __LINE__);
    return 0;
  }
  int fd = StdinFd();
  if (fd < 0) return 0;
  if (rb->cursor != rb->data) {
    if (rb->length > 0 && rb->cursor != nullptr)
      memmove(rb->data, rb->cursor, static_cast<size_t>(rb->length));
    rb->cursor = rb->data;
  }
  int total = 0;
  const int wait = ReadWaitSeconds();
  while (rb->length < rb->capacity) {
    char* at = rb->data + rb->length;
    if (rb->spillLength > 0) {
      // Read already (and counted) by a bulk copy: taken first, in order.
      size_t n = std::min(rb->spillLength, static_cast<size_t>(rb->capacity - rb->length));
      memcpy(at, rb->spill, n);
      rb->spill += n;
      rb->spillLength -= n;
      rb->length += static_cast<int32_t>(n);
      total += static_cast<int>(n);
      if (memchr(at, '\n', n) != nullptr) break;
      continue;
    }
    InputRead r = ReadInput(fd, at, static_cast<size_t>(rb->capacity - rb->length), wait);
    if (r.kind == InputRead::kEnd) break;
    if (r.kind == InputRead::kTimeout || r.kind == InputRead::kWaitFailed) {
      LogError("%s:%d no data within %d seconds", kSrc, __LINE__, wait);
      break;
    }
    if (r.kind == InputRead::kNotReady) {
      LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
               strerror(r.err));
      break;
    }
    if (r.kind == InputRead::kReadFailed) {
      LogError("%s:%d failed to read from stdin, read size=%d, errno=%s", kSrc, __LINE__,
               static_cast<int>(r.n), strerror(r.err));
      break;
    }
    rb->length += static_cast<int32_t>(r.n);
    total += static_cast<int>(r.n);
    if (rb->status != nullptr) rb->status->received += static_cast<uint64_t>(r.n);
    if (memchr(at, '\n', static_cast<size_t>(r.n)) != nullptr) break;
  }
  return total;
}

char* BufferGetLine(UploadReadBuffer* rb) {
  char* line = BufferTakeLine(rb);
  if (line != nullptr) return line;
  BufferFill(rb);
  return BufferTakeLine(rb);
}

int DrainInput(UploadReadBuffer* rb) {
  // What a bulk copy read ahead is counted already and goes with the rest.
  if (rb != nullptr) rb->spillLength = 0;
  int fd = StdinFd();
  if (fd < 0) return 0;
  // A hang-up ends the request: nobody is left to read for.
  if (HangUpCaught()) return 0;
  char scratch[kWindow];
  const int wait = DrainWaitSeconds();
  for (;;) {
    InputRead r = ReadInput(fd, scratch, sizeof scratch, wait);
    switch (r.kind) {
      case InputRead::kData:
        if (rb != nullptr && rb->status != nullptr)
          rb->status->received += static_cast<uint64_t>(r.n);
        continue;
      case InputRead::kEnd:
        return 1;
      case InputRead::kTimeout:
      case InputRead::kWaitFailed:
        return 0;
      case InputRead::kNotReady:
        LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
                 strerror(r.err));
        return 0;
      case InputRead::kReadFailed:
        LogError("%s:%d failed to read from stdin, read size=%d, errno=%s", kSrc, __LINE__,
                 static_cast<int>(r.n), strerror(r.err));
        return 0;
    }
  }
}

}  // namespace upload
}  // namespace velk

// The readers are internal (no exported shims): what they throw reaches
// the guard of the exported function that called them.
// edge: internal
extern "C" int UploadReadLine(char* buf, int size, UploadStatus* status) {
  return velk::upload::ReadLine(buf, size, status);
}
// edge: internal
extern "C" char* UploadBufferTakeLine(UploadReadBuffer* rb) {
  return velk::upload::BufferTakeLine(rb);
}
// edge: internal
extern "C" int UploadBufferFill(UploadReadBuffer* rb) { return velk::upload::BufferFill(rb); }
// edge: internal
extern "C" char* UploadBufferGetLine(UploadReadBuffer* rb) {
  return velk::upload::BufferGetLine(rb);
}
// edge: internal
extern "C" int UploadDrainInput(UploadReadBuffer* rb) { return velk::upload::DrainInput(rb); }
