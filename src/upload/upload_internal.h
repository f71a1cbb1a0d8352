// Internals of the upload functions: the readers of the request body, the
// multipart helpers and the copies they share.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include <string>

#include "common/edge.h"
#include "velkcgi.h"

extern "C" {

// The buffered reader: a window of 64 KiB over standard input. The user
// clears it, sets capacity (kUploadWindow), cursor (data), status and, for a
// boundary scan, the four boundary fields; and, for file data read in large
// chunks, bulk (a buffer of the user's, of bulkCapacity bytes, at least
// kBulkBuffer, copy_loop.h) which must outlive every use of the reader.
typedef struct UploadReadBuffer {
  char data[65536 + 8];  // the window, plus spare bytes for a terminator
  int32_t capacity;      // usable size of the window: 65536
  char *cursor;          // first unread byte
  int32_t length;        // unread bytes from cursor on
  char boundary[256];    // "--" + boundary of the request
  int32_t boundaryLength;
  char delimiter[256];  // "\n" + boundary
  int32_t delimiterLength;
  UploadStatus *status;       // refill and drain add what they read to received
  UploadProgressFn progress;  // called after each write of the copy when set
  char *bulk;                 // NULL: the copies scan through the window
  size_t bulkCapacity;
  // Input read (and counted) in a bulk chunk after a file part's delimiter
  // that did not fit into the window: it comes before standard input for
  // the next refills, and the drain drops it.
  const char *spill;
  size_t spillLength;
} UploadReadBuffer;

// ---- readers -------------------------------------------------------------
// One line, one byte per read, never past the line feed. 0 or -1.
int UploadReadLine(char *buf, int size, UploadStatus *status);
// The next complete line in the window (without CR LF), or NULL.
char *UploadBufferTakeLine(UploadReadBuffer *rb);
// Reads more input into the window; the bytes read by this call.
int UploadBufferFill(UploadReadBuffer *rb);
// TakeLine, refilling once when needed.
char *UploadBufferGetLine(UploadReadBuffer *rb);
// Reads and discards the rest of the input; 1 at its end, 0 otherwise.
int UploadDrainInput(UploadReadBuffer *rb);

// ---- multipart helpers -----------------------------------------------------
uint64_t UploadContentLength(void);
int UploadGetBoundary(char *buf, int size);
int UploadHeaderValue(const char *line, const char *key, char *buf, int size);
int UploadLoadFields(CgiContext *ctx, char *line, int lineSize, const char *boundary,
                     UploadStatus *status, int maxCount, int headerFirst);
int UploadParseDisposition(const char *line, char *name, int nameSize, char *fileName,
                           int fileNameSize);
int UploadSetFileParams(CgiContext *ctx, const char *path, const char *name, const char *fileName);

// ---- copies ------------------------------------------------------------------
int UploadMakeTempPath(const char *dir, UploadStatus *status, char *buf, int size);
// fd: an open target, or -1 to open (and on failure remove) path itself.
int UploadCopyToBoundary(UploadReadBuffer *rb, const char *path, int fd, uint64_t *counter);

}  // extern "C"

namespace velk {
namespace upload {

inline constexpr const char *kSrc = "velkupload";
inline constexpr int kWindow = 65536;
inline constexpr const char *kNameKey = "name=\"";
inline constexpr const char *kFileNameKey = "filename=\"";

// Bytes consumed by VelkCgiLoadUploadNumParams (process-wide).
extern int32_t g_consumed_bytes;

// The wait before each read of the body, in seconds: 3600, or 10 for the
// drain. A test build may shorten them (see reader.cc).
int ReadWaitSeconds();
int DrainWaitSeconds();

// Waits up to ms milliseconds until standard input (fd) is readable, with
// the signal mask mask (nullptr: the process's). 1 ready, 0 time-out, -2
// the wait returned without fd ready, -1 the wait failed (errno set).
int WaitReadable(int fd, long ms, const sigset_t *mask);

// A hang-up signal came while a copy runs (HangUpGuard, copy_loop.h): the
// readers stop waiting.
bool HangUpCaught();
// The signal mask of the waits while a copy runs (nullptr: none set).
const sigset_t *HangUpWaitMask();

// Standard input was made non-blocking by a copy (NonBlockingInput): the
// readers read first and wait only when a read would block.
extern bool g_input_nonblocking;

// One read of standard input with its wait: before the read (a fresh wait
// of `wait` seconds), or, while the input is non-blocking, only when the
// read would block. A wait or read interrupted by a signal goes on (the
// wait with the time left), unless a hang-up was caught (copy_loop.h).
struct InputRead {
  enum Kind { kData, kEnd, kTimeout, kWaitFailed, kNotReady, kReadFailed } kind;
  ssize_t n;  // bytes read (kData)
  int err;    // errno of the failure
};
InputRead ReadInput(int fd, void *buf, size_t n, int wait);
// The wait alone (kData: the input is readable).
InputRead WaitForInput(int fd, int wait);

// code for a failed open, write, fsync, and the write-access test.
int CodeForOpen(int err);
int CodeForOpenNoTruncate(int err);
int CodeForWrite(int err);
int CodeForRawWrite(int err);
int CodeForSync(int err);
int CodeForAccess(int err);

// The slice file, when this request has a slice target; else nullptr.
const char *SliceTarget();

// Starts the write-back of what a copy has written, every few MiB, so that
// the disk works while the copy goes on and the final fsync has little
// left to do. Only a hint: errors are left to the writes and the fsync.
class WriteBehind {
 public:
  void Wrote(int fd, size_t n);

 private:
  uint64_t done_ = 0;     // bytes whose write-back was started
  uint64_t written_ = 0;  // bytes written through this object
};

// The first whole occurrence of the delimiter ("\n" + boundary line) in
// u[0, len), or nullptr; linear, and not held up by line feeds in the data
// (find_delimiter.cc).
const char *FindDelimiter(const char *u, size_t len, const char *delim, size_t d);
// The same with a way of its own, so that each can be compared with the
// others: the best the processor has, SSE2 (the best on x86-64 without
// AVX2), or memmem (elsewhere).
enum class DelimiterSearch { kBest, kSse2, kPlain };
const char *FindDelimiterWith(DelimiterSearch how, const char *u, size_t len, const char *delim,
                              size_t d);

// Whether a form name may be used: not ending in "_tmp", and its "_tmp"
// form fits the 128-byte buffer in which the stored path is published.
bool FieldNameAllowed(const char *name);
bool FileNameKeyAllowed(const char *name);

// The C edge of an upload function (common/edge.h): out of memory or any
// other exception gives the failure value, one log line, and code -9 in
// the caller's status record when it held no reason yet.
template <typename F>
int Guarded(int failure, UploadStatus *status, const char *fn, F &&body) noexcept {
  bool done = false;
  int r = Edge(failure, fn, [&] {
    int v = body();
    done = true;
    return v;
  });
  if (!done && status != nullptr && status->code == 1) status->code = -9;
  return r;
}

// The boundary parameter of a CONTENT_TYPE (RFC 2046 5.1.1): a token or a
// quoted string of 1 to 70 of its characters, not ending in a blank.
enum class BoundaryFound { kNone, kInvalid, kValid };
BoundaryFound ContentTypeBoundary(const char *type, std::string *boundary);

// The parameters of a Content-Disposition header line, taken by name:
// name="..." is never found inside filename="...". false when the line is
// no Content-Disposition, or a parameter is malformed or given twice.
struct DispositionParams {
  bool hasName = false;
  bool hasFileName = false;
  std::string name;
  std::string fileName;
};
bool ParseDisposition(const char *line, DispositionParams *out);

// A line where a part may start (its line end, if any, included): the
// boundary line (blanks may follow it: transport padding), the close
// delimiter (the boundary line and "--", whatever follows), or other text.
enum class BoundaryLine { kNext, kClose, kOther };
BoundaryLine ClassifyBoundaryLine(const char *line, const char *boundary);

// Reduces a client's file name to its last path component ("C:\a\b",
// "../x" and "a/b" give "b", "x", "b"); "." and ".." become "".
void StripClientPath(char *name);

// The most bytes of form field values a loader keeps in memory
// ("form_body_max_bytes" of the login settings, as for form bodies).
size_t FormFieldLimit();

// What follows the delimiter that ended a file part, read by a copy that
// stores one file: ordinary fields (into the request parameters), empty
// file parts, the close delimiter (with or without its line end) and the
// epilogue, up to the end of the body. Another file part with a file name
// fails with VELKCGI_UPLOAD_MOREFILES; a delimiter followed by anything but
// "--" or a line end fails with -9, as in VelkCgiLoadUploadAll.
class RestOfBody {
 public:
  // unread: bytes already read from the input that follow the delimiter.
  RestOfBody(UploadStatus *status, const char *boundary, const char *unread, size_t n);
  // Reads the rest; true when the body is well formed and received equals
  // total (code set otherwise).
  bool Read(CgiContext *ctx);

 private:
  bool Want(size_t n);
  bool Line(std::string *line);
  bool Value(std::string *value, bool keep);
  bool Drain();
  bool Fail(int code, const char *what);

  UploadStatus *status_;
  std::string delimiter_;
  size_t budget_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  int in_ = -1;
};

// The named functions behind the exported ones.
int LoadUploadParams(CgiContext *ctx, UploadProgressFn progress, UploadStatus *status,
                     char *boundary, int boundarySize, char *name, int nameSize, char *fileName,
                     int fileNameSize);

}  // namespace upload
}  // namespace velk
