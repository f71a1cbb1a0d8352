// Readers of the request body: the unbuffered line reader, the 64 KiB
// window and the drain. All read the raw standard-input descriptor (never
// the stdio buffer of stdin, so the file data after the part headers stays
// in the descriptor for the raw copies) and wait with select() before every
// read, so that a stalled client ends in a time-out instead of a hang.
#include <sys/select.h>
#include <unistd.h>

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

int WaitReadable(int fd, struct timeval* tv) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  int r = select(fd + 1, &set, nullptr, nullptr, tv);
  if (r < 0) return -1;
  if (r == 0) return 0;
  return FD_ISSET(fd, &set) ? 1 : -2;
}

}  // namespace upload
}  // namespace velk

using namespace velk;
using namespace velk::upload;

extern "C" int UploadReadLine(char* buf, int size, UploadStatus* status) {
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
  for (;;) {
    struct timeval tv = {wait, 0};
    int w = WaitReadable(fd, &tv);
    if (w == 0 || w == -1) {
      // A signal that interrupts the wait counts as no data, as any other
      // failed wait: the line reader never resumes.
      if (status != nullptr) status->code = -7;
      LogError("%s:%d no data within %d seconds", kSrc, __LINE__, wait);
      return -1;
    }
    if (w == -2) {
      if (status != nullptr) status->code = -9;
      LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
               strerror(errno));
      return -1;
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (status != nullptr) status->code = -9;
      LogError("%s:%d failed to read from stdin, read size=%d, errno=%s", kSrc, __LINE__,
               static_cast<int>(n), strerror(errno));
      return -1;
    }
    if (n == 0) {
      if (status != nullptr) status->code = -5;
      LogError("%s:%d failed to read \\n, read size=%d, errno=%s", kSrc, __LINE__, 0,
               strerror(errno));
      return -1;
    }
    if (stored == size - 1) break;  // the line is cut; this byte is lost
    buf[stored++] = c;
    if (c == '\n') break;
  }
  if (status != nullptr) status->received += strlen(buf);
  return 0;
}

extern "C" char* UploadBufferTakeLine(UploadReadBuffer* rb) {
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

extern "C" int UploadBufferFill(UploadReadBuffer* rb) {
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
    struct timeval tv = {wait, 0};
    int w = WaitReadable(fd, &tv);
    if (w == 0 || w == -1) {
      LogError("%s:%d no data within %d seconds", kSrc, __LINE__, wait);
      break;
    }
    if (w == -2) {
      LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
               strerror(errno));
      break;
    }
    char* at = rb->data + rb->length;
    ssize_t n = read(fd, at, static_cast<size_t>(rb->capacity - rb->length));
    if (n < 0) {
      LogError("%s:%d failed to read from stdin, read size=%d, errno=%s", kSrc, __LINE__,
               static_cast<int>(n), strerror(errno));
      break;
    }
    if (n == 0) break;
    rb->length += static_cast<int32_t>(n);
    total += static_cast<int>(n);
    if (rb->status != nullptr) rb->status->received += static_cast<uint64_t>(n);
    if (memchr(at, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  return total;
}

extern "C" char* UploadBufferGetLine(UploadReadBuffer* rb) {
  char* line = UploadBufferTakeLine(rb);
  if (line != nullptr) return line;
  UploadBufferFill(rb);
  return UploadBufferTakeLine(rb);
}

extern "C" int UploadDrainInput(UploadReadBuffer* rb) {
  int fd = StdinFd();
  if (fd < 0) return 0;
  static char scratch[65536];
  const int wait = DrainWaitSeconds();
  for (;;) {
    struct timeval tv = {wait, 0};
    int w = WaitReadable(fd, &tv);
    if (w == 0 || w == -1) return 0;
    if (w == -2) {
      LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
               strerror(errno));
      return 0;
    }
    ssize_t n = read(fd, scratch, sizeof scratch);
    if (n < 0) {
      LogError("%s:%d failed to read from stdin, read size=%d, errno=%s", kSrc, __LINE__,
               static_cast<int>(n), strerror(errno));
      return 0;
    }
    if (n == 0) return 1;
    if (rb != nullptr && rb->status != nullptr) rb->status->received += static_cast<uint64_t>(n);
  }
}
