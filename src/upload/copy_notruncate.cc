// The copy that needs no truncate: most of the data is copied raw, and the
// last 192 KiB or so of the body through the boundary-scanning copy, which
// stops exactly before the delimiter. So the file part need not be the last
// part of the body, and only the end of the body is scanned.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "upload/upload_internal.h"

using namespace velk;
using namespace velk::upload;

namespace {

constexpr uint64_t kRawReserve = 196608;  // 0x30000: what the raw phase leaves

void CallProgress(UploadProgressFn progress, const UploadStatus* st) {
  if (progress != nullptr) progress(st->received, st->total);
}

// The raw phase: chunks straight from standard input to the file until at
// most kRawReserve bytes of the body are left. false on failure (code set).
bool RawPhase(int fd, const char* target, UploadProgressFn progress, UploadStatus* status,
              UploadReadSizeFn readSize, uint64_t* counter) {
  int in = fileno(stdin);
  if (in < 0) {
    status->code = -9;
    LogError("%s:%d failed to get fileno of stdin, errno=%s", kSrc, __LINE__, strerror(errno));
    return false;
  }
  static char buf[65536];
  const int wait = ReadWaitSeconds();
  int64_t previous = 0;
  WriteBehind behind;
  for (;;) {
    struct timeval tv = {wait, 0};
    int w = WaitReadable(in, &tv);
    if (w == 0 || w == -1) {
      status->code = -7;
      LogError("%s:%d (pid=%d) NO data within %d seconds, return=%d, errno=%s", kSrc, __LINE__,
               static_cast<int>(getpid()), wait, w < 0 ? -1 : 0, strerror(errno));
      return false;
    }
    if (w == -2) {
      status->code = -7;
      LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
               strerror(errno));
      return false;
    }
    size_t chunk = sizeof buf;
    if (readSize != nullptr) {
      uint64_t want = readSize(previous, status->received, status->total);
      if (want >= 1 && want <= sizeof buf) chunk = static_cast<size_t>(want);
    }
    ssize_t n = read(in, buf, chunk);
    if (n < 0) {
      status->code = -9;
      LogError("%s:%d failed to read from stdin, errno=%s", kSrc, __LINE__, strerror(errno));
      return false;
    }
    if (n == 0) return true;
    ssize_t put = WriteAll(fd, buf, static_cast<size_t>(n));
    if (put != n) {
      int err = errno;
      status->code = CodeForRawWrite(err);
      LogError("%s:%d failed to write read size=%d, errno=%s(%d)", kSrc, __LINE__,
               static_cast<int>(n), strerror(err), err);
      return false;
    }
    behind.Wrote(fd, static_cast<size_t>(put));
    status->received += static_cast<uint64_t>(put);
    if (counter != nullptr) *counter += static_cast<uint64_t>(put);
    CallProgress(progress, status);
    previous = put;
    if (status->received >= status->total - kRawReserve) return true;
  }
}

}  // namespace

extern "C" VELKCGI_EXPORT int VelkCgiLoadUploadFileNoTruncate(
    CgiContext* ctx, const char* path, UploadProgressFn progress, UploadStatus* status,
    UploadReadSizeFn readSize, const char* boundary, const char* name, const char* fileName,
    uint64_t* counter, UploadTransferFn transfer) {
  char target[4096] = {0};
  if (status == nullptr) return -1;
  if (ctx == nullptr || path == nullptr || *path == '\0' || boundary == nullptr ||
      name == nullptr || fileName == nullptr) {
    status->code = -9;
    LogError("%s:%d bad parameters", kSrc, __LINE__);
    return -1;
  }
  status->code = 1;
  if (status->total == 0) {
    status->code = -6;
    return -1;
  }
  const char* slice = SliceTarget();
  snprintf(target, sizeof target, "%s", slice != nullptr ? slice : path);
  if (slice != nullptr) {
    struct stat st;
    if (stat(target, &st) != 0) {
      LogError("%s:%d failed to open path=%s", kSrc, __LINE__, target);
      return -1;  // code stays 1: nothing drained, nothing removed
    }
  }

  int fd = -1;
  do {
    if (transfer != nullptr) {
      if (slice == nullptr) unlink(target);
      transfer();
    } else {
      fd = OpenTarget(target, slice != nullptr);
      if (fd < 0) {
        int err = errno;
        status->code = CodeForOpenNoTruncate(err);
        LogError("%s:%d Failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, target,
                 strerror(err), err);
        break;
      }
      if (status->total >= kRawReserve &&
          !RawPhase(fd, target, progress, status, readSize, counter)) {
        LogError("%s:%d Failed to write %s", kSrc, __LINE__, target);
        break;
      }
      // The window is large: keep it off the stack.
      auto rb = std::make_unique<UploadReadBuffer>();
      memset(rb.get(), 0, sizeof *rb);
      rb->capacity = kWindow;
      rb->cursor = rb->data;
      rb->status = status;
      snprintf(rb->boundary, sizeof rb->boundary, "%.255s", boundary);
      rb->boundaryLength = static_cast<int32_t>(strlen(rb->boundary));
      snprintf(rb->delimiter, sizeof rb->delimiter, "\n%.254s", boundary);
      rb->delimiterLength = static_cast<int32_t>(strlen(rb->delimiter));
      if (UploadCopyToBoundary(rb.get(), target, fd, counter) == 0) {
        LogError("%s:%d failed to read file. %llu/%llu", kSrc, __LINE__,
                 static_cast<unsigned long long>(status->received),
                 static_cast<unsigned long long>(status->total));
        status->code = -9;
        break;
      }
      UploadDrainInput(rb.get());
    }
    if (status->received != status->total) {
      LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
               static_cast<unsigned long long>(status->received),
               static_cast<unsigned long long>(status->total));
      status->code = -5;
      break;
    }
    UploadSetFileParams(ctx, target, name, fileName);
  } while (false);

  if (fd >= 0) close(fd);
  if (status->code != 1) {
    UploadDrainInput(nullptr);
    if (target[0] != '\0') unlink(target);
  }
  return status->code == 1 ? 1 : -1;
}
