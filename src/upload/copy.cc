// Upload to file: the raw copy of the rest of the input, with the closing
// trailer cut off its end, and the helpers around it (temporary names,
// copy into a directory, the whole upload in one call).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "upload/upload_internal.h"

using namespace velk;
using namespace velk::upload;

namespace {

constexpr size_t kPathSize = 4096;

void CallProgress(UploadProgressFn progress, const UploadStatus* st) {
  if (progress != nullptr) progress(st->received, st->total);
}

// The closing trailer after the data of a last file part:
// CR LF, the boundary line, "--", CR LF (RFC 2046 5.1.1, RFC 7578).
std::string Trailer(const char* boundary) { return std::string("\r\n") + boundary + "--\r\n"; }

}  // namespace

extern "C" int UploadMakeTempPath(const char* dir, UploadStatus* status, char* buf, int size) {
  if (dir == nullptr || buf == nullptr || size < 1) return 0;
  if (access(dir, W_OK) != 0) {
    int err = errno;
    if (status != nullptr) status->code = CodeForAccess(err);
    LogError("%s:%d failed to access path=%s, reason=%s", kSrc, __LINE__, dir, strerror(err));
    return 0;
  }
  if (const char* slice = SliceTarget()) {
    snprintf(buf, static_cast<size_t>(size), "%s", slice);
    return 1;
  }
  snprintf(buf, static_cast<size_t>(size), "%s/upload_tmp.%d%d", dir, static_cast<int>(getpid()),
           g_tmp_sequence);
  ++g_tmp_sequence;
  return 1;
}

extern "C" {

VELKCGI_EXPORT int VelkCgiLoadUploadFile(CgiContext* ctx, const char* path,
                                         UploadProgressFn progress, UploadStatus* status,
                                         const char* boundary, const char* name,
                                         const char* fileName) {
  if (ctx == nullptr || path == nullptr || *path == '\0' || boundary == nullptr ||
      name == nullptr || fileName == nullptr) {
    if (status != nullptr && status->code < 0) CallProgress(progress, status);
    return -1;
  }
  char target[kPathSize];
  const char* slice = SliceTarget();
  snprintf(target, sizeof target, "%s", slice != nullptr ? slice : path);

  int fd = -1;
  uint64_t fileCount = 0;
  uint64_t written = 0;  // bytes this request added to the file
  bool ok = false;
  static char buf[65536];
  WriteBehind behind;
  do {
    if (status == nullptr) break;
    if (slice != nullptr) {
      struct stat st;
      if (stat(target, &st) != 0) {
        LogError("%s:%d failed to open path=%s", kSrc, __LINE__, target);
        break;
      }
      fileCount = static_cast<uint64_t>(st.st_size);
    }
    fd = OpenTarget(target, slice != nullptr);
    if (fd < 0) {
      int err = errno;
      status->code = CodeForOpen(err);
      LogError("%s:%d failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, target, strerror(err),
               err);
      break;
    }
    int in = fileno(stdin);
    if (in < 0) {
      status->code = -9;
      LogError("%s:%d failed to get fileno of stdin, errno=%s", kSrc, __LINE__, strerror(errno));
      break;
    }
    const int wait = ReadWaitSeconds();
    bool failed = false;
    for (;;) {
      struct timeval tv = {wait, 0};
      int w = WaitReadable(in, &tv);
      if (w == 0 || w == -1) {
        status->code = -7;
        LogError("%s:%d (pid=%d) NO data within %d seconds, return=%d, errno=%s", kSrc, __LINE__,
                 static_cast<int>(getpid()), wait, w < 0 ? -1 : 0, strerror(errno));
        failed = true;
        break;
      }
      if (w == -2) {
        status->code = -7;
        LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
                 strerror(errno));
        failed = true;
        break;
      }
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0) {
        status->code = -9;
        LogError("%s:%d failed to read from stdin, errno=%s", kSrc, __LINE__, strerror(errno));
        failed = true;
        break;
      }
      if (n == 0) break;
      ssize_t put = WriteAll(fd, buf, static_cast<size_t>(n));
      if (put != n) {
        int err = errno;
        status->code = CodeForWrite(err);
        LogError("%s:%d failed to write file %s, read size=%d, errno=%s(%d)", kSrc, __LINE__,
                 target, static_cast<int>(n), strerror(err), err);
        failed = true;
        break;
      }
      behind.Wrote(fd, static_cast<size_t>(put));
      status->received += static_cast<uint64_t>(put);
      fileCount += static_cast<uint64_t>(put);
      written += static_cast<uint64_t>(put);
      CallProgress(progress, status);
    }
    if (failed) break;
    if (status->received != status->total) {
      status->code = -5;
      LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
               static_cast<unsigned long long>(status->received),
               static_cast<unsigned long long>(status->total));
      break;
    }
    if (fsync(fd) != 0) {
      int err = errno;
      status->code = CodeForSync(err);
      LogError("%s:%d failed to fsync, path=%s, errno=%s(%d)", kSrc, __LINE__, target,
               strerror(err), err);
      break;
    }
    // Cut only a trailer that is there, and that this request wrote: a
    // piece shorter than the trailer, or a file part that is not the last
    // part, would otherwise lose earlier data (or earlier pieces).
    std::string trailer = Trailer(boundary);
    if (!FileEndsWith(fd, fileCount, written, trailer.data(), trailer.size())) {
      status->code = -5;
      LogError("%s:%d upload not done, no closing boundary at the end of path=%s", kSrc, __LINE__,
               target);
      break;
    }
    uint64_t size = fileCount - trailer.size();
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      status->code = -9;
      LogError("%s:%d failed to ftruncate, path=%s, size to truncate=%llu, errno=%s", kSrc,
               __LINE__, target, static_cast<unsigned long long>(size), strerror(errno));
      break;
    }
    ok = true;
  } while (false);

  if (ok) {
    close(fd);
    UploadSetFileParams(ctx, target, name, fileName);
    return 1;
  }
  UploadDrainInput(nullptr);
  unlink(target);
  if (fd >= 0) close(fd);
  LogError("%s:%d failed to load file", kSrc, __LINE__);
  if (status != nullptr && status->code < 0) CallProgress(progress, status);
  return -1;
}

VELKCGI_EXPORT int VelkCgiLoadUploadFileToDir(CgiContext* ctx, const char* dir,
                                              UploadProgressFn progress, UploadStatus* status,
                                              const char* boundary, const char* name,
                                              const char* fileName) {
  int result = -1;
  if (ctx != nullptr && dir != nullptr && *dir != '\0' && boundary != nullptr && name != nullptr &&
      fileName != nullptr) {
    char path[kPathSize] = {0};
    if (UploadMakeTempPath(dir, status, path, sizeof path) != 0 &&
        VelkCgiLoadUploadFile(ctx, path, progress, status, boundary, name, fileName) == 1)
      result = 1;
  }
  if (status != nullptr && status->code < 0) CallProgress(progress, status);
  return result;
}

VELKCGI_EXPORT int VelkCgiLoadUploadData(CgiContext* ctx, const char* dir,
                                         UploadProgressFn progress) {
  if (ctx == nullptr || dir == nullptr || *dir == '\0') return 0;
  UploadStatus status = {};
  char boundary[256];
  char name[64];
  char fileName[491];
  int r = VelkCgiLoadUploadParams(ctx, progress, &status, boundary, sizeof boundary, name,
                                  sizeof name, fileName, sizeof fileName);
  if (r == 1) r = VelkCgiLoadUploadFileToDir(ctx, dir, progress, &status, boundary, name, fileName);
  // A copy that fails before it writes a code (the slice file cannot be
  // read) still failed: never report it as a complete upload.
  if (r < 0 && status.code == 1) status.code = -9;
  return status.code;
}

}  // extern "C"
