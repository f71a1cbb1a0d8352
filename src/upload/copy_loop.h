// What the copies of one file part (VelkCgiLoadUploadFile, ...NoTruncate
// and the bandwidth-limited ...BW) share: the file part copy itself
// (CopyFilePart, copy_part.cc), the start and end of a stored copy, the
// hang-up guard and standard input made ready for large reads. Each copy
// only chooses how it reads and writes (PartCopy).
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

// The buffer of a copy that reads file data in chunks, searches each for
// the delimiter and writes what precedes it. Each read lands page-aligned
// at the front of the read area; the bytes carried over from the chunk
// before (those that may begin a delimiter, and those held back so that
// the writes end on a page of the file) lie just before it. Aligned, both
// copies of the data (the read into the buffer, the write into the file's
// pages) store whole cache lines and pages. The memory is the owner's.
class ChunkBuffer {
 public:
  static constexpr size_t kPage = 4096;
  // Room for what is carried: under a page and a delimiter.
  static constexpr size_t kCarryRoom = 2 * kPage;
  // The memory a buffer with a read area of area bytes takes.
  static constexpr size_t Bytes(size_t area) { return kPage + kCarryRoom + area; }

  ChunkBuffer(char* memory, size_t area);
  // The bytes held: carried over, then read.
  char* data() const { return read_area_ - carried_; }
  size_t size() const { return carried_ + read_; }
  // Where the next read goes, and how much it may take.
  char* free_space() const { return read_area_ + read_; }
  size_t room() const { return area_ - read_; }
  void Added(size_t n) { read_ += n; }
  // Drops the first n bytes held; the rest (at most kCarryRoom bytes, or
  // all that was read when nothing was carried) is carried over to the
  // next read.
  void Drop(size_t n);

 private:
  char* read_area_;
  size_t area_;
  size_t carried_ = 0;
  size_t read_ = 0;
};

// How much of n bytes ready for the file a copy writes now, with the file
// at position at: all of them, or, when align is set, those up to the last
// page boundary of the file they reach (perhaps none).
inline size_t AlignedWrite(size_t n, uint64_t at, bool align) {
  if (!align) return n;
  const size_t end = static_cast<size_t>((at + n) % ChunkBuffer::kPage);
  return n > end ? n - end : 0;
}

// The bulk buffer of VelkCgiLoadUploadAll (UploadReadBuffer.bulk): its read
// area holds one read of file data, the window that may precede it and a
// delimiter.
inline constexpr size_t kBulkArea = kCopyChunk + kWindow + 512;
inline constexpr size_t kBulkBuffer = ChunkBuffer::Bytes(kBulkArea);

// The position at which the next write of fd lands (the end of a file
// opened for appending); 0 when it cannot be had.
uint64_t WritePosition(int fd);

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

// How a file part copy (CopyFilePart) differs between the copies.
struct PartCopy {
  int (*write_code)(int) = CodeForWrite;
  // The largest next read, from the previous write's size (0 before the
  // first); 0 or more than kCopyChunk: kCopyChunk. Unset: kCopyChunk.
  std::function<size_t(int64_t previous, const UploadStatus* status)> chunk;
  // Wait for input before each read, also when data is there, so that
  // before_read runs once data has come (the paced copy).
  bool wait_first = false;
  // Called before each read with the largest read; may lower it. false:
  // stop with a failure (code set).
  std::function<bool(size_t* chunk)> before_read;
  // Called after each write of file data with its size; the last one (of
  // the data before the delimiter, perhaps 0 bytes) once the rest of the
  // body is read, so it sees received at its final value. false: stop
  // with a failure (code set).
  std::function<bool(size_t written)> after_write;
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

// UploadCopyToBoundary; with stored given, a file of its own that it
// stored is noted there (StoredName, its folder's descriptor shared with
// sibling's where both lie in one folder), so that the caller can remove
// it again through its folder.
int CopyToBoundary(UploadReadBuffer* rb, const char* path, int fd, uint64_t* counter,
                   StoredName* stored = nullptr, const StoredName* sibling = nullptr);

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

// Calls progress with the status record's counts, when both are set.
inline void CallProgress(UploadProgressFn progress, const UploadStatus* st) {
  if (progress != nullptr && st != nullptr) progress(st->received, st->total);
}

}  // namespace upload
}  // namespace velk
