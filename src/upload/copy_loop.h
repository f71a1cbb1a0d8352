// The one copy loop behind the raw copies (VelkCgiLoadUploadFile, the raw
// phase of ...NoTruncate and the bandwidth-limited ...BW), with what they
// share around it: the target file that removes itself unless the copy
// succeeds, and the end of a stored file (sync, trailer cut). Each copy
// only chooses a policy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "common/raii.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {

// Reads of file data.
inline constexpr size_t kCopyChunk = 65536;

// The target of a copy. Removed when the object goes (on every failure
// path and on an exception) unless Keep() was called.
class TargetFile {
 public:
  explicit TargetFile(std::string path) : path_(std::move(path)) {}
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  ~TargetFile();

  // Opens the target: a slice file for appending (it must exist and be no
  // link), else a new file created after removing whatever was there
  // (mode 0777 with the file-creation mask 0). -1 and errno.
  int Open(bool append);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  // The file stays (closed) when this object goes.
  void Keep() { keep_ = true; }
  // Not removed either, but on failure only the copy's own data is at
  // stake: used where the caller's file was passed in open.
  void Close() { fd_.reset(); }

 private:
  std::string path_;
  UniqueFd fd_;
  bool keep_ = false;
};

// The target as the copies compose it: the slice file for a slice target,
// else the path given, cut to the 4,096-byte buffer of the copies.
std::string TargetPath(const char* path);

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

// The standard-input descriptor for the readers of the body; -1 (logged)
// when there is none.
int PrepareInput();

// The trailer a copy of the rest of the input cuts off its end.
enum class TrailerRule {
  kShort,        // CR LF boundary "--" CR LF (a last file part)
  kShortOrLong,  // also one more small part after the file (2L + 69 bytes)
};

// The start of a stored raw copy: for a slice target the size the slice
// file has so far (*fileCount; a slice file that cannot be looked at fails
// without a code), then the target opened (a failed open: openCode(errno)).
bool StartRawCopy(TargetFile& target, bool slice, int (*openCode)(int), UploadStatus* status,
                  uint64_t* fileCount);

// The end of a stored raw copy: on success the target stays and becomes
// the form's file parameters (1); on failure the rest of the input is
// drained, the failure logged and reported to progress (-1; the target
// goes with its object).
int EndRawCopy(bool ok, CgiContext* ctx, TargetFile& target, const char* name, const char* fileName,
               UploadProgressFn progress, UploadStatus* status);

// The end of a raw copy: received must equal total, the file is synced,
// and the trailer is cut (within the bytes this request wrote). false on
// failure (code set, logged).
bool FinishRawCopy(TargetFile& target, UploadStatus* status, const char* boundary, TrailerRule rule,
                   uint64_t fileCount, uint64_t written);

// Syncs the file. false on failure (code set, logged).
bool SyncFile(int fd, const std::string& path, UploadStatus* status);

// Calls progress with the status record's counts, when both are set.
inline void CallProgress(UploadProgressFn progress, const UploadStatus* st) {
  if (progress != nullptr && st != nullptr) progress(st->received, st->total);
}

}  // namespace upload
}  // namespace velk
