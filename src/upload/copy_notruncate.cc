// The copy that needs no truncate: most of the data is copied raw, and the
// last 192 KiB or so of the body through the boundary-scanning copy, which
// stops exactly before the delimiter. So the file part need not be the last
// part of the body, and only the end of the body is scanned.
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

constexpr uint64_t kRawReserve = 196608;  // 0x30000: what the raw phase leaves
constexpr size_t kRawChunk = 65536;       // the largest chunk of the raw phase

// The raw phase: chunks straight from standard input to the file until at
// most kRawReserve bytes of the body are left. A chunk-size callback may
// choose each chunk (1 to 65,536 bytes; anything else means 65,536).
// Without one, the chunks are as large as the copy loop's while far from
// the reserve, and never go more than 65,536 bytes past its start, so the
// delimiter is always left for the buffered phase.
bool RawPhase(TargetFile& target, UploadProgressFn progress, UploadStatus* status,
              UploadReadSizeFn readSize, uint64_t* counter) {
  CopyPolicy policy;
  policy.write_code = CodeForRawWrite;
  policy.write_names_target = false;
  policy.before_read = [&](size_t* chunk, int64_t previous) {
    if (readSize != nullptr) {
      uint64_t want = readSize(previous, status->received, status->total);
      *chunk = want >= 1 && want <= kRawChunk ? static_cast<size_t>(want) : kRawChunk;
    } else {
      const uint64_t stop = status->total - kRawReserve;
      const uint64_t left = status->received < stop ? stop - status->received : 0;
      *chunk = static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(*chunk, left), kRawChunk));
    }
    return true;
  };
  policy.enough = [&] { return status->received >= status->total - kRawReserve; };
  uint64_t written = 0;
  return CopyRaw(policy, target, status, progress, counter, &written) != CopyEnd::kFailed;
}

// The buffered phase: the rest up to the delimiter, then the rest of the
// input counted into received.
bool BufferedPhase(TargetFile& target, const char* boundary, UploadStatus* status,
                   uint64_t* counter) {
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
  if (UploadCopyToBoundary(rb.get(), target.c_str(), target.fd(), counter) == 0) {
    LogError("%s:%d failed to read file. %llu/%llu", kSrc, __LINE__,
             static_cast<unsigned long long>(status->received),
             static_cast<unsigned long long>(status->total));
    status->code = -9;
    return false;
  }
  UploadDrainInput(rb.get());
  return true;
}

}  // namespace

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
  const std::string targetPath = TargetPath(path);
  if (slice != nullptr) {
    struct stat st;
    if (stat(targetPath.c_str(), &st) != 0) {
      LogError("%s:%d failed to open path=%s", kSrc, __LINE__, targetPath.c_str());
      return -1;  // code stays 1: nothing drained, nothing removed
    }
  }

  HangUpGuard hangUp;
  TargetFile target(targetPath);
  do {
    if (transfer != nullptr) {
      if (slice == nullptr) unlink(target.c_str());
      transfer();
    } else {
      if (target.Open(slice != nullptr) < 0) {
        int err = errno;
        status->code = CodeForOpenNoTruncate(err);
        LogError("%s:%d Failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, target.c_str(),
                 strerror(err), err);
        break;
      }
      if (status->total >= kRawReserve && !RawPhase(target, progress, status, readSize, counter)) {
        LogError("%s:%d Failed to write %s", kSrc, __LINE__, target.c_str());
        break;
      }
      if (!BufferedPhase(target, boundary, status, counter)) break;
    }
    if (status->received != status->total) {
      LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
               static_cast<unsigned long long>(status->received),
               static_cast<unsigned long long>(status->total));
      status->code = -5;
      break;
    }
    UploadSetFileParams(ctx, target.c_str(), name, fileName);
  } while (false);

  target.Close();
  if (status->code == 1) {
    target.Keep();
    return 1;
  }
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
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadFileNoTruncate(ctx, path, progress, status, readSize, boundary,
                                                  name, fileName, counter, transfer);
  });
}
