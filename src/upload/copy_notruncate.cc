// The copy that needs no truncate: the file part's data up to its delimiter
// (CopyFilePart), wherever in the body the delimiter lies, so the file part
// need not be the last part; the fields after it become parameters.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/edge.h"
#include "common/log.h"
#include "upload/copy_loop.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {
namespace {

constexpr size_t kCallbackChunk = 65536;  // the largest chunk a callback may choose

}  // namespace

// Runs as one pass: the do block is left by break on failure, and the shared end below looks only
// at status->code, where 1 means nothing has failed so far. The caller must have filled in total,
// and received with what it already read of the body.
int LoadUploadFileNoTruncate(CgiContext* ctx, const char* path, UploadProgressFn progress,
                             UploadStatus* status, UploadReadSizeFn readSize, const char* boundary,
                             const char* name, const char* fileName, uint64_t* counter,
                             UploadTransferFn transfer) {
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
  // Declared before target, so it is destroyed after it: an unkept file is gone before a caught
  // signal is raised again.
  HangUpGuard hangUp;
  TargetFile target(TargetPath(path));
  if (slice != nullptr) {
    struct stat st;
    if (target.StatName(&st) != 0) {
      LogError("%s:%d failed to open path=%s", kSrc, __LINE__, target.c_str());
      return -1;  // code stays 1: nothing drained, nothing removed
    }
  }

  do {
    // With a transfer callback nothing is read or written here; received must still equal total
    // once it returns, or the upload ends with -5.
    if (transfer != nullptr) {
      target.ForeignFill(slice != nullptr);
      transfer();
    } else {
      if (target.Open(slice != nullptr) < 0) {
        // Saved first, since the calls that follow may change errno.
        int err = errno;
        status->code = CodeForOpenNoTruncate(err);
        LogError("%s:%d Failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, target.c_str(),
                 strerror(err), err);
        break;
      }
      PartCopy how;
      how.write_code = CodeForRawWrite;
      // Setting chunk also turns off the page-aligned writes in CopyFilePart; without it, reads
      // are up to kCopyChunk.
      if (readSize != nullptr)
        how.chunk = [&](int64_t previous, const UploadStatus* st) -> size_t {
          // An answer of 4096 is used as it is; 0 or 100000 becomes 65536.
          uint64_t want = readSize(previous, st->received, st->total);
          return want >= 1 && want <= kCallbackChunk ? static_cast<size_t>(want) : kCallbackChunk;
        };
      if (!CopyFilePart(how, ctx, target, status, progress, counter, boundary)) {
        LogError("%s:%d Failed to write %s", kSrc, __LINE__, target.c_str());
        // A failure that left the code at 1 would pass for success at the end.
        if (status->code == 1) status->code = -9;
        break;
      }
    }
    // received counts body bytes, delimiters and fields included, not file bytes: 990 of 1000
    // gives -5 even if the file data is whole.
    if (status->received != status->total) {
      LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
               static_cast<unsigned long long>(status->received),
               static_cast<unsigned long long>(status->total));
      status->code = -5;
      break;
    }
    // Reached only after every check, so a failed upload sets no file parameters.
    UploadSetFileParams(ctx, target.c_str(), name, fileName);
  } while (false);

  target.Close();
  if (status->code == 1) {
    target.Keep();
    return 1;
  }
  // The early returns above skip this and leave the input unread.
  UploadDrainInput(nullptr);
  return -1;
}

}  // namespace upload
}  // namespace velk

extern "C" int VelkCgiLoadUploadFileNoTruncate(CgiContext* ctx, const char* path,
                                               UploadProgressFn progress, UploadStatus* status,
                                               UploadReadSizeFn readSize, const char* boundary,
                                               const char* name, const char* fileName,
                                               uint64_t* counter, UploadTransferFn transfer) {
  // Passes -1, the same failure value the loader itself returns.
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadFileNoTruncate(ctx, path, progress, status, readSize, boundary,
                                                  name, fileName, counter, transfer);
  });
}
