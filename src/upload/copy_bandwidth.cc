// The bandwidth-limited copy: VelkCgiLoadUploadFile paced by the uploading
// user's limit. The platform's bandwidth service says how much each read
// may take and sleeps after each write; a SIGHUP (VelkCgiRecvHup) is passed
// on to it before the next read; when it reports the client gone, the copy
// stops and tells its parent.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "platform/velk_bandwidth.h"
#include "platform/velksys.h"
#include "upload/upload_internal.h"

using namespace velk;
using namespace velk::upload;

namespace {

volatile sig_atomic_t g_hup_received = 0;

// The process that started this one. After a lost connection the copy
// sends SIGTERM to its parent; once that parent has gone, getppid() names
// init or a subreaper, which must never receive it.
// A forked child takes the forking process's id, noted before the fork:
// asking getppid() in the child could already name the adopter.
pid_t g_parent = 0;
pid_t g_forking = 0;

void BeforeFork() { g_forking = getpid(); }
void InChild() { g_parent = g_forking; }

__attribute__((constructor)) void InitParent() {
  g_parent = getppid();
  pthread_atfork(BeforeFork, nullptr, InChild);
}

void SignalParent() {
  pid_t parent = getppid();
  if (parent > 1 && parent == g_parent) kill(parent, SIGTERM);
}

int CodeForBwOpen(int err) { return err == EDQUOT ? -11 : CodeForOpen(err); }

void CallProgress(UploadProgressFn progress, const UploadStatus* st) {
  if (progress != nullptr) progress(st->received, st->total);
}

// The new size of the file after the trailer is cut, or -1 when its end is
// neither trailer. The short trailer ends a last file part: CR LF, the
// boundary line, "--", CR LF (L + 6 bytes). The long one is a file part
// followed by one more part of 2L + 69 bytes in all: it starts with CR LF,
// the boundary line and CR LF, and ends with the short trailer. Both must
// lie within the bytes this request wrote.
int64_t CutSize(int fd, uint64_t fileCount, uint64_t written, const char* boundary) {
  const std::string b(boundary);
  const size_t L = b.size();
  const std::string shortTrailer = "\r\n" + b + "--\r\n";
  const std::string head = "\r\n" + b + "\r\n";
  const uint64_t longLen = 2 * L + 69;
  if (fileCount >= longLen && written >= longLen &&
      FileEndsWith(fd, fileCount, written, shortTrailer.data(), shortTrailer.size()) &&
      FileEndsWith(fd, fileCount - longLen + head.size(), written - longLen + head.size(),
                   head.data(), head.size()))
    return static_cast<int64_t>(fileCount - longLen);
  if (FileEndsWith(fd, fileCount, written, shortTrailer.data(), shortTrailer.size()))
    return static_cast<int64_t>(fileCount - shortTrailer.size());
  return -1;
}

}  // namespace

extern "C" {

VELKCGI_EXPORT void VelkCgiRecvHup(void) { g_hup_received = 1; }

VELKCGI_EXPORT int VelkCgiLoadUploadFileBW(CgiContext* ctx, const char* path,
                                           UploadProgressFn progress, UploadStatus* status,
                                           const char* boundary, const char* name,
                                           const char* fileName, const char* user) {
  if (ctx == nullptr || path == nullptr || *path == '\0' || boundary == nullptr ||
      name == nullptr || fileName == nullptr || user == nullptr) {
    if (status != nullptr && status->code < 0) CallProgress(progress, status);
    return -1;
  }
  char target[4096];
  const char* slice = SliceTarget();
  snprintf(target, sizeof target, "%s", slice != nullptr ? slice : path);
  VELK_BANDWIDTH_CONFIG cfg;
  VELK_BANDWIDTH_STATUS bwStatus;
  uint64_t handle = 0;
  memset(&cfg, 0, sizeof cfg);
  memset(&bwStatus, 0, sizeof bwStatus);
  unsigned int uid = static_cast<unsigned int>(-1);
  int readSize = 0;
  if (status == nullptr) {
    LogError("%s:%d failed to load file", kSrc, __LINE__);
    return -1;
  }

  int fd = -1;
  uint64_t fileCount = 0;
  uint64_t written = 0;
  bool ok = false;
  static char buf[65536];
  WriteBehind behind;
  do {
    if (VELKUserGetUGID(user, &uid, nullptr) < 0) {
      LogError("%s:%d VELKUserGetUGID failed. user:[%s] [0x%04X %s:%d]", kSrc, __LINE__, user,
               VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      break;
    }
    if (VELKBandwidthConfigGet(uid, VELK_BANDWIDTH_PROTOCOL_HTTP, &cfg) < 0) {
      LogError("%s:%d VELKBandwidthConfigGet failed. uid:[%u] [0x%04X %s:%d]", kSrc, __LINE__, uid,
               VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      break;
    }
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
      status->code = CodeForBwOpen(err);
      LogError("%s:%d failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, target, strerror(err),
               err);
      break;
    }
    if (VELKBandwidthStatusInit(&cfg, VELK_BANDWIDTH_PROTOCOL_HTTP, fileName, &handle, &bwStatus) <
        0) {
      status->code = -9;
      LogError("%s:%d VELKBandwidthStatusInit failed. file:[%s] [0x%04X %s:%d]", kSrc, __LINE__,
               fileName, VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      break;
    }
    int in = fileno(stdin);
    if (in < 0) {
      status->code = -9;
      LogError("%s:%d failed to get fileno of stdin, errno=%s", kSrc, __LINE__, strerror(errno));
      break;
    }
    const int wait = ReadWaitSeconds();
    bool failed = true;
    for (;;) {
      struct timeval tv = {wait, 0};
      int w;
      // A signal (SIGHUP among them) interrupts the wait: resume it with
      // the time that was left (select updates tv).
      while ((w = WaitReadable(in, &tv)) == -1 && errno == EINTR) {
      }
      if (w == 0 || w == -1) {
        status->code = -7;
        LogError("%s:%d (pid=%d) NO data within %d seconds, return=%d, errno=%s", kSrc, __LINE__,
                 static_cast<int>(getpid()), wait, w < 0 ? -1 : 0, strerror(errno));
        break;
      }
      if (w == -2) {
        status->code = -7;
        LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
                 strerror(errno));
        break;
      }
      if (g_hup_received) {
        g_hup_received = 0;
        if (VELKBandwidthHupRecv(&cfg, &bwStatus, &handle) < 0) {
          status->code = -9;
          LogError("%s:%d VELKBandwidthHupRecv failed. [0x%04X %s:%d]", kSrc, __LINE__,
                   VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
          break;
        }
      }
      if (VELKBandwidthTransferSizeEstimate(&cfg, VELK_BANDWIDTH_PROTOCOL_HTTP,
                                            static_cast<int>(sizeof buf), &readSize) < 0) {
        LogError("%s:%d VELKBandwidthTransferSizeEstimate failed.", kSrc, __LINE__);
        status->code = -9;
        break;
      }
      // A read of 0 bytes would look like the end of the input.
      size_t want = readSize < 1 ? 1 : static_cast<size_t>(readSize);
      if (want > sizeof buf) want = sizeof buf;
      ssize_t n = read(in, buf, want);
      if (n < 0) {
        status->code = -9;
        LogError("%s:%d failed to read from stdin, errno=%s", kSrc, __LINE__, strerror(errno));
        break;
      }
      if (n == 0) {
        failed = false;
        break;
      }
      ssize_t put = WriteAll(fd, buf, static_cast<size_t>(n));
      if (put != n) {
        int err = errno;
        status->code = CodeForWrite(err);
        LogError("%s:%d failed to write file %s, read size=%d, errno=%s(%d)", kSrc, __LINE__,
                 target, static_cast<int>(n), strerror(err), err);
        break;
      }
      behind.Wrote(fd, static_cast<size_t>(put));
      status->received += static_cast<uint64_t>(put);
      CallProgress(progress, status);
      unsigned int figure = static_cast<unsigned int>(static_cast<double>(status->received) *
                                                      10000.0 / static_cast<double>(status->total));
      if (VELKBandwidthSleepInLoop(&cfg, put, figure, &handle, &bwStatus) < 0) {
        VELKBandwidthStatusRemove(&cfg, VELK_BANDWIDTH_PROTOCOL_HTTP);
        status->code = -14;
        LogError("%s:%d Connection was closed. user:[%s] file:[%s] [0x%04X %s:%d]", kSrc, __LINE__,
                 user, fileName, VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        SignalParent();
        break;
      }
      fileCount += static_cast<uint64_t>(put);
      written += static_cast<uint64_t>(put);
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
    int64_t size = CutSize(fd, fileCount, written, boundary);
    if (size < 0) {
      status->code = -5;
      LogError("%s:%d upload not done, no closing boundary at the end of path=%s", kSrc, __LINE__,
               target);
      break;
    }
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
    VELKBandwidthStatusRemove(&cfg, VELK_BANDWIDTH_PROTOCOL_HTTP);
    VELKBandwidthConfigFree(&cfg);
    UploadSetFileParams(ctx, target, name, fileName);
    return 1;
  }
  UploadDrainInput(nullptr);
  unlink(target);
  VELKBandwidthStatusRemove(&cfg, VELK_BANDWIDTH_PROTOCOL_HTTP);
  VELKBandwidthConfigFree(&cfg);
  if (fd >= 0) close(fd);
  LogError("%s:%d failed to load file", kSrc, __LINE__);
  if (status->code < 0) CallProgress(progress, status);
  return -1;
}

}  // extern "C"
