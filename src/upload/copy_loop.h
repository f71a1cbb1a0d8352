// The one copy loop behind the raw copies (VelkCgiLoadUploadFile, the raw
// phase of ...NoTruncate and the bandwidth-limited ...BW), with what they
// share around it: the target file that removes itself unless the copy
// succeeds, the hang-up guard, and the end of a stored file (trailer cut,
// size and directory entry on the disk). Each copy only chooses a policy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "common/raii.h"
#include "upload/target_file.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {

// Reads of file data: 1 MiB, so that the copy and the client alternate
// rarely (the pipe is enlarged to match, see PrepareInput).
inline constexpr size_t kCopyChunk = 1u << 20;

// While a copy runs, a terminating signal whose action is still the
// default (SIGTERM from a web server whose client went away, SIGHUP,
// SIGPIPE) is caught instead, so that the copy can remove its partial file;
// when the guard goes, the earlier actions come back and a caught signal
// is raised again, with its usual effect. Signals the program handles
// itself (VelkCgiRecvHup on SIGHUP, say) are left to the program.
class HangUpGuard {
 public:
  HangUpGuard();
  ~HangUpGuard();
  HangUpGuard(const HangUpGuard&) = delete;
  HangUpGuard& operator=(const HangUpGuard&) = delete;
};

// How one raw copy differs from the others.
struct CopyPolicy {
  size_t chunk = kCopyChunk;  // largest read
  // Wait for input before each chunk, also when data is there (so that
  // before_read runs after the wait, once data has come).
  bool wait_first = false;
  int (*write_code)(int) = CodeForWrite;
  // The write failure names the target ("failed to write file %s, ...").
  bool write_names_target = true;
  // Called before each read with the largest read; may lower it. false:
  // stop with a failure (code set).
  std::function<bool(size_t* chunk, int64_t previous)> before_read;
  // Called after each write (received already counted, progress called).
  // false: stop with a failure (code set).
  std::function<bool(size_t written)> after_write;
  // true: the copy has enough and stops before the end of the input.
  std::function<bool()> enough;
};

enum class CopyEnd { kEndOfInput, kEnough, kFailed };

// Copies standard input to the target until the end of the input (or
// policy.enough), counting into received, counter (when given) and
// *written, calling progress after each write. Failures set code and log.
CopyEnd CopyRaw(const CopyPolicy& policy, TargetFile& target, UploadStatus* status,
                UploadProgressFn progress, uint64_t* counter, uint64_t* written);

// How a file part copy (CopyFilePart) differs between the copies.
struct PartCopy {
  int (*write_code)(int) = CodeForWrite;
  // The largest next read, from the previous write's size (0 before the
  // first); 0 or more than kCopyChunk: kCopyChunk. Unset: kCopyChunk.
  std::function<size_t(int64_t previous, const UploadStatus* status)> chunk;
};

// Copies the file data at the input into the target up to the delimiter
// that ends the part, reads the rest of the body (RestOfBody: fields after
// the file go into ctx's parameters), then syncs the file and its
// directory. received counts every byte read; counter (when given) the
// bytes written. false on failure (code set, logged); the target goes with
// its object.
bool CopyFilePart(const PartCopy& how, CgiContext* ctx, TargetFile& target, UploadStatus* status,
                  UploadProgressFn progress, uint64_t* counter, const char* boundary);

// The standard-input descriptor for the readers of the body, made ready
// for large reads: a pipe is enlarged (once per process) to kCopyChunk.
// -1 (logged) when there is none.
int PrepareInput();

// While it lives, standard input, when it is a pipe, does not block, so a
// read that finds data needs no wait before it; the readers wait only when
// a read would block. The descriptor's earlier flags come back when it
// goes. (Other input keeps the wait before every read.)
class NonBlockingInput {
 public:
  NonBlockingInput();
  ~NonBlockingInput();
  NonBlockingInput(const NonBlockingInput&) = delete;
  NonBlockingInput& operator=(const NonBlockingInput&) = delete;

 private:
  int fd_ = -1;
  int flags_ = -1;
};

// The trailer a copy of the rest of the input cuts off its end.
enum class TrailerRule {
  kShort,        // CR LF boundary "--" CR LF (a last file part)
  kShortOrLong,  // also one more small part after the file (2L + 69 bytes)
};

// The start of a stored raw copy: a slice file that cannot be looked at
// fails without a code; then the target is opened (a failed open:
// openCode(errno)) and *fileCount is the size it had (a slice file's
// pieces so far, else 0).
bool StartRawCopy(TargetFile& target, bool slice, int (*openCode)(int), UploadStatus* status,
                  uint64_t* fileCount);

// The end of a stored raw copy: on success the target stays and becomes
// the form's file parameters (1); on failure the rest of the input is
// drained, the failure logged and reported to progress (-1; the target
// goes with its object).
int EndRawCopy(bool ok, CgiContext* ctx, TargetFile& target, const char* name, const char* fileName,
               UploadProgressFn progress, UploadStatus* status);

// The end of a raw copy: received must equal total, the trailer is cut
// (within the bytes this request wrote), and the file is committed (synced,
// under its name, the folder synced). false on failure (code set, logged).
bool FinishRawCopy(TargetFile& target, UploadStatus* status, const char* boundary, TrailerRule rule,
                   uint64_t fileCount, uint64_t written);

// Calls progress with the status record's counts, when both are set.
inline void CallProgress(UploadProgressFn progress, const UploadStatus* st) {
  if (progress != nullptr && st != nullptr) progress(st->received, st->total);
}

}  // namespace upload
}  // namespace velk
