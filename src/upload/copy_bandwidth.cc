// The bandwidth-limited copy: VelkCgiLoadUploadFile paced by the uploading
// user's limit. The platform's bandwidth service says how much each read
// may take and sleeps after each write; a SIGHUP (VelkCgiRecvHup) is passed
// on to it before the next read; when it reports the client gone, the copy
// stops and tells its parent.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "upload/copy_loop.h"
#include "upload/upload_internal.h"
#include "velkcgi/platform/velk_bandwidth.h"
#include "velkcgi/platform/velksys.h"

namespace velk {
namespace upload {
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

// The bandwidth service's records for one transfer, given back on every
// path (also when they were never set up, as the service expects).
struct Transfer {
  VELK_BANDWIDTH_CONFIG cfg;
  VELK_BANDWIDTH_STATUS bwStatus;
  uint64_t handle = 0;
  Transfer() {
    memset(&cfg, 0, sizeof cfg);
    memset(&bwStatus, 0, sizeof bwStatus);
  }
  ~Transfer() {
    VELKBandwidthStatusRemove(&cfg, VELK_BANDWIDTH_PROTOCOL_HTTP);
    VELKBandwidthConfigFree(&cfg);
  }
};

constexpr size_t kBwChunk = 65536;  // the buffer size the service is told

}  // namespace

void RecvHup() { g_hup_received = 1; }

int LoadUploadFileBW(CgiContext* ctx, const char* path, UploadProgressFn progress,
                     UploadStatus* status, const char* boundary, const char* name,
                     const char* fileName, const char* user) {
  if (ctx == nullptr || path == nullptr || *path == '\0' || boundary == nullptr ||
      name == nullptr || fileName == nullptr || user == nullptr) {
    if (status != nullptr && status->code < 0) CallProgress(progress, status);
    return -1;
  }
  const bool slice = SliceTarget() != nullptr;
  if (status == nullptr) {
    LogError("%s:%d failed to load file", kSrc, __LINE__);
    return -1;
  }
  HangUpGuard hangUp;
  TargetFile target(TargetPath(path));
  Transfer t;
  unsigned int uid = static_cast<unsigned int>(-1);
  bool ok = false;
  do {
    if (VELKUserGetUGID(user, &uid, nullptr) < 0) {
      LogError("%s:%d VELKUserGetUGID failed. user:[%s] [0x%04X %s:%d]", kSrc, __LINE__, user,
               VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      break;
    }
    if (VELKBandwidthConfigGet(uid, VELK_BANDWIDTH_PROTOCOL_HTTP, &t.cfg) < 0) {
      LogError("%s:%d VELKBandwidthConfigGet failed. uid:[%u] [0x%04X %s:%d]", kSrc, __LINE__, uid,
               VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      break;
    }
    uint64_t fileCount = 0;
    if (!StartRawCopy(target, slice, CodeForBwOpen, status, &fileCount)) break;
    if (VELKBandwidthStatusInit(&t.cfg, VELK_BANDWIDTH_PROTOCOL_HTTP, fileName, &t.handle,
                                &t.bwStatus) < 0) {
      status->code = -9;
      LogError("%s:%d VELKBandwidthStatusInit failed. file:[%s] [0x%04X %s:%d]", kSrc, __LINE__,
               fileName, VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      break;
    }
    // The file part up to its delimiter, paced: the fields after it become
    // parameters, as in VelkCgiLoadUploadFile.
    PartCopy policy;
    policy.chunk = [](int64_t, const UploadStatus*) { return kBwChunk; };
    policy.wait_first = true;
    policy.before_read = [&](size_t* chunk) {
      if (g_hup_received) {
        g_hup_received = 0;
        if (VELKBandwidthHupRecv(&t.cfg, &t.bwStatus, &t.handle) < 0) {
          status->code = -9;
          LogError("%s:%d VELKBandwidthHupRecv failed. [0x%04X %s:%d]", kSrc, __LINE__,
                   VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
          return false;
        }
      }
      int readSize = 0;
      if (VELKBandwidthTransferSizeEstimate(&t.cfg, VELK_BANDWIDTH_PROTOCOL_HTTP,
                                            static_cast<int>(kBwChunk), &readSize) < 0) {
        LogError("%s:%d VELKBandwidthTransferSizeEstimate failed.", kSrc, __LINE__);
        status->code = -9;
        return false;
      }
      // A read of 0 bytes would look like the end of the input.
      *chunk = std::min(kBwChunk, readSize < 1 ? size_t{1} : static_cast<size_t>(readSize));
      return true;
    };
    policy.after_write = [&](size_t n) {
      unsigned int figure = static_cast<unsigned int>(static_cast<double>(status->received) *
                                                      10000.0 / static_cast<double>(status->total));
      if (VELKBandwidthSleepInLoop(&t.cfg, static_cast<int>(n), figure, &t.handle, &t.bwStatus) <
          0) {
        VELKBandwidthStatusRemove(&t.cfg, VELK_BANDWIDTH_PROTOCOL_HTTP);
        status->code = -14;
        LogError("%s:%d Connection was closed. user:[%s] file:[%s] [0x%04X %s:%d]", kSrc, __LINE__,
                 user, fileName, VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        SignalParent();
        return false;
      }
      return true;
    };
    ok = CopyFilePart(policy, ctx, target, status, progress, nullptr, boundary);
  } while (false);
  return EndRawCopy(ok, ctx, target, name, fileName, progress, status);
}

}  // namespace upload
}  // namespace velk

// Runs as a signal handler: it only stores a flag.
extern "C" void VelkCgiRecvHup(void) {
  velk::EdgeVoid(__func__, [] { velk::upload::RecvHup(); });
}

extern "C" int VelkCgiLoadUploadFileBW(CgiContext* ctx, const char* path, UploadProgressFn progress,
                                       UploadStatus* status, const char* boundary, const char* name,
                                       const char* fileName, const char* user) {
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadFileBW(ctx, path, progress, status, boundary, name, fileName,
                                          user);
  });
}
