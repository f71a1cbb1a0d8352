// The boundary-scanning copy: file data up to the delimiter that ends the
// part (CR LF "--" boundary, RFC 2046 5.1.1; a bare LF before the boundary
// is accepted as well). The line end before the delimiter belongs to the
// delimiter and never reaches the file.
//
// With a bulk buffer (VelkCgiLoadUploadAll) the data is read in large
// chunks past the window (BulkScan); otherwise through the 64 KiB window
// (Scan), whose chosen bytes always form one run from the start of the
// unread window, written in one block per refill. A candidate delimiter
// that a read cuts off is never written: it is looked at again with the
// next read, so the file is the same wherever the reads of the body happen
// to split it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "upload/copy_loop.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {
namespace {

struct Copy {
  UploadReadBuffer* rb;
  const char* path;
  int fd;
  uint64_t* counter;
  char* pending;  // start of the bytes chosen but not yet written
  size_t npending;
  WriteBehind behind;

  // Chooses the next n unread bytes for the file.
  void Take(size_t n) {
    if (npending == 0) pending = rb->cursor;
    npending += n;
    rb->cursor += n;
    rb->length -= static_cast<int32_t>(n);
  }

  bool Flush() {
    if (npending == 0) return true;
    if (!WriteAll(fd, pending, npending)) {
      int err = errno;
      if (err != 0) {
        rb->status->code = CodeForWrite(err);
        LogError("%s:%d failed to write file %s, read size=%d, errno=%s(%d)", kSrc, __LINE__, path,
                 static_cast<int>(npending), strerror(err), err);
      } else {
        LogError("%s:%d failed to write file %s, read size=%d, write size=%d, errno=%s(%d)", kSrc,
                 __LINE__, path, static_cast<int>(npending), 0, strerror(err), err);
      }
      return false;
    }
    behind.Wrote(fd, npending);
    if (counter != nullptr) *counter += npending;
    npending = 0;
    if (rb->progress != nullptr) rb->progress(rb->status->received, rb->status->total);
    return true;
  }
};

// Bytes before the CR LF (or bare LF) at index p of u.
size_t BeforeLineEnd(const char* u, size_t p) { return p > 0 && u[p - 1] == '\r' ? p - 1 : p; }

// Scans the window and chooses what the file receives. Returns 1 when the
// delimiter is found (the window then begins with its line end), 0 at the
// end of the input, -1 on a write error.
int Scan(Copy& c) {
  UploadReadBuffer* rb = c.rb;
  const char* delim = rb->delimiter;
  const size_t d = static_cast<size_t>(rb->delimiterLength);
  for (;;) {
    const char* u = rb->cursor;
    const size_t len = static_cast<size_t>(rb->length);
    const char* hit = FindDelimiter(u, len, delim, d);
    if (hit != nullptr) {
      size_t p = static_cast<size_t>(hit - u);
      c.Take(BeforeLineEnd(u, p));
      // A delimiter counts once a byte after it is in the window (its
      // "--" or CR LF); until then it waits for the next refill.
      if (p + d < len) return c.Flush() ? 1 : -1;
    } else {
      // No whole delimiter in the window. One may begin at a line feed among
      // its last d - 1 bytes and end in the next read: that line feed, and a
      // CR just before it, stay in the window. So does a CR at the very end,
      // whose line feed may come next. Everything else is data, so most
      // refills start with an empty window and read a full 64 KiB.
      size_t from = len >= d ? len - d + 1 : 0;
      const void* lf = memchr(u + from, '\n', len - from);
      size_t n = lf != nullptr
                     ? BeforeLineEnd(u, static_cast<size_t>(static_cast<const char*>(lf) - u))
                     : (len > 0 && u[len - 1] == '\r' ? len - 1 : len);
      c.Take(n);
    }
    if (!c.Flush()) return -1;
    int got = UploadBufferFill(rb);
    if (got == 0) {
      LogError("%s:%d read=%d, done=%llu, total=%llu", kSrc, __LINE__, got,
               static_cast<unsigned long long>(rb->status->received),
               static_cast<unsigned long long>(rb->status->total));
      // What is left cannot be a delimiter with a byte after it; like the
      // rest of the data it goes to the file (which is removed anyway, since
      // the line-end check below fails on an empty window).
      c.Take(static_cast<size_t>(rb->length));
      return c.Flush() ? 0 : -1;
    }
  }
}

// Scan with a bulk buffer: the file data is read in chunks of kCopyChunk
// into rb->bulk (a ChunkBuffer, not the window), searched there and
// written from there, whole pages of the file at a time, the last bytes
// that may begin a delimiter carried to the next chunk. What follows the
// delimiter goes back to the window, and what the window cannot hold stays
// in the bulk buffer as the reader's spill. The same results as Scan: 1 at
// the delimiter, 0 at the end of the input (all of it written), -1 on a
// write error.
int BulkScan(Copy& c) {
  UploadReadBuffer* rb = c.rb;
  UploadStatus* st = rb->status;
  const char* delim = rb->delimiter;
  const size_t d = static_cast<size_t>(rb->delimiterLength);
  ChunkBuffer buf(rb->bulk, kBulkArea);
  // The window's unread bytes, then the spill (which lies in the read
  // area): together never more than one earlier chunk.
  const size_t w = static_cast<size_t>(rb->length);
  if (w + rb->spillLength > buf.room()) return Scan(c);
  if (rb->spillLength > 0) memmove(buf.free_space() + w, rb->spill, rb->spillLength);
  memcpy(buf.free_space(), rb->cursor, w);
  buf.Added(w + rb->spillLength);
  rb->cursor = rb->data;
  rb->length = 0;
  rb->spill = nullptr;
  rb->spillLength = 0;
  uint64_t at = WritePosition(c.fd);
  auto write = [&](size_t n) {
    c.pending = buf.data();
    c.npending = n;
    at += n;
    return c.Flush();
  };
  const int in = fileno(stdin);
  const int wait = ReadWaitSeconds();
  for (;;) {
    const size_t have = buf.size();
    const char* hit = FindDelimiter(buf.data(), have, delim, d);
    size_t n;  // bytes that are file data for certain
    if (hit != nullptr) {
      const size_t p = static_cast<size_t>(hit - buf.data());
      n = BeforeLineEnd(buf.data(), p);
      // A delimiter counts once a byte after it has come (its "--" or
      // CR LF); until then it waits for the next read.
      if (p + d < have) {
        if (!write(n)) return -1;
        const char* after = buf.data() + n;
        const size_t rest = have - n;
        const size_t back = std::min(rest, static_cast<size_t>(rb->capacity));
        memcpy(rb->data, after, back);
        rb->length = static_cast<int32_t>(back);
        rb->spill = after + back;
        rb->spillLength = rest - back;
        return 1;
      }
    } else {
      // A delimiter that the chunk cuts off begins among its last d - 1
      // bytes, with the CR before it: d bytes stay.
      n = have > d ? have - d : 0;
    }
    n = AlignedWrite(n, at, true);
    if (!write(n)) return -1;
    buf.Drop(n);
    InputRead r = ReadInput(in, buf.free_space(), std::min(kCopyChunk, buf.room()), wait);
    if (r.kind != InputRead::kData) {
      LogError("%s:%d read ended (%d), done=%llu, total=%llu", kSrc, __LINE__,
               static_cast<int>(r.kind), static_cast<unsigned long long>(st->received),
               static_cast<unsigned long long>(st->total));
      // As in Scan: what is left cannot be a delimiter with a byte after
      // it; it goes to the file, which the caller then removes.
      return write(buf.size()) ? 0 : -1;
    }
    st->received += static_cast<uint64_t>(r.n);
    buf.Added(static_cast<size_t>(r.n));
    // More than the request announced: the caller fails the copy.
    if (st->received > st->total) return 0;
  }
}

}  // namespace

int CopyToBoundary(UploadReadBuffer* rb, const char* path, int fd, uint64_t* counter,
                   StoredName* stored, const StoredName* sibling) {
  if (rb == nullptr || path == nullptr || rb->status == nullptr) {
    LogError("%s:%d bad parameters", kSrc, __LINE__);
    return 0;
  }
  // A file of our own is removed on every failure; a file the caller
  // passed open is the caller's to remove (its copy fails with this one).
  HangUpGuard hangUp;
  TargetFile target(path);
  const bool own = fd < 0;
  if (own) {
    bool append = SliceTarget() != nullptr;
    struct stat st;
    if (append && target.StatName(&st) != 0) {
      LogError("%s:%d Failed to open path=%s", kSrc, __LINE__, path);
      return 0;
    }
    if (target.Open(append) < 0) {
      int err = errno;
      rb->status->code = CodeForOpen(err);
      LogError("%s:%d failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, path, strerror(err),
               err);
      return 0;
    }
    fd = target.fd();
  }
  if (rb->cursor == nullptr) rb->cursor = rb->data;
  NonBlockingInput nonblocking;

  Copy c{rb, path, fd, counter, rb->cursor, 0, {}};
  const bool bulk = rb->bulk != nullptr && rb->bulkCapacity >= kBulkBuffer;
  if ((bulk ? BulkScan(c) : Scan(c)) < 0) return 0;
  UploadStatus* st = rb->status;
  if (st->received > st->total) {
    st->code = -5;
    LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
             static_cast<unsigned long long>(st->received),
             static_cast<unsigned long long>(st->total));
    return 0;
  }
  if (own ? !target.Sync(st) : !SyncFile(fd, path, st)) return 0;
  const char* line = UploadBufferGetLine(rb);
  if (line == nullptr || *line != '\0') {
    LogError("%s:%d failed to skip CRLF[%s]", kSrc, __LINE__, line != nullptr ? line : "");
    return 0;
  }
  if (own && !target.Commit(st)) return 0;
  // Without a note of its folder the file could not be removed later.
  if (own && stored != nullptr && !target.Note(stored, sibling)) {
    st->code = -9;
    LogError("%s:%d failed to keep the folder of path=%s, errno=%s", kSrc, __LINE__, path,
             strerror(errno));
    return 0;
  }
  target.Keep();
  return 1;
}

}  // namespace upload
}  // namespace velk

// edge: internal
extern "C" int UploadCopyToBoundary(UploadReadBuffer* rb, const char* path, int fd,
                                    uint64_t* counter) {
  return velk::upload::CopyToBoundary(rb, path, fd, counter);
}
