// The file part copy of VelkCgiLoadUploadFile (...ToDir, ...Data) and
// ...NoTruncate: the data is read in large chunks (ChunkBuffer) and
// searched for the delimiter (LF "--" boundary; the CR before it belongs to
// it; FindDelimiter) as it passes, the last bytes of each chunk that could
// begin a delimiter carried over to the next one, so that the file holds
// exactly the part's bytes wherever the delimiter lies and however the
// reads split it. What follows the delimiter is read by RestOfBody.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "upload/copy_loop.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {

bool CopyFilePart(const PartCopy& how, CgiContext* ctx, TargetFile& target, UploadStatus* status,
                  UploadProgressFn progress, uint64_t* counter, const char* boundary) {
  // The boundary line the loaders filled in: "--" and 1 to 70 characters.
  if (boundary == nullptr || strncmp(boundary, "--", 2) != 0 || strlen(boundary) < 3) {
    status->code = -9;
    LogError("%s:%d bad boundary", kSrc, __LINE__);
    return false;
  }
  int in = PrepareInput();
  if (in < 0) {
    status->code = -9;
    return false;
  }
  NonBlockingInput nonblocking;
  const std::string delim = std::string("\n") + boundary;
  const size_t d = delim.size();
  // A delimiter cut by the end of a chunk, with the CR before it, is never
  // written: those d bytes wait for the next chunk.
  const size_t keep = d;
  std::unique_ptr<char[]> memory(new char[ChunkBuffer::Bytes(kCopyChunk)]);
  ChunkBuffer buf(memory.get(), kCopyChunk);
  // The copies at full speed write whole pages of the file; the paced one
  // writes what it read, as its pacing counts it.
  const bool align = !how.chunk;
  uint64_t at = WritePosition(target.fd());
  const int wait = ReadWaitSeconds();
  WriteBehind behind;
  int64_t previous = 0;
  auto write = [&](size_t n, bool last) {
    if (n == 0) return true;
    if (!WriteAll(target.fd(), buf.data(), n)) {
      int err = errno;
      status->code = how.write_code(err);
      LogError("%s:%d failed to write file %s, read size=%d, errno=%s(%d)", kSrc, __LINE__,
               target.c_str(), static_cast<int>(n), strerror(err), err);
      return false;
    }
    behind.Wrote(target.fd(), n);
    at += n;
    if (counter != nullptr) *counter += n;
    previous = static_cast<int64_t>(n);
    CallProgress(progress, status);
    return last || !how.after_write || how.after_write(n);
  };
  for (;;) {
    size_t chunk = how.chunk ? how.chunk(previous, status) : kCopyChunk;
    if (chunk == 0 || chunk > kCopyChunk) chunk = kCopyChunk;
    InputRead r{InputRead::kData, 0, 0};
    if (how.wait_first) r = WaitForInput(in, wait);
    if (r.kind == InputRead::kData && how.before_read) {
      if (!how.before_read(&chunk)) return false;
      if (chunk == 0 || chunk > kCopyChunk) chunk = kCopyChunk;
    }
    if (r.kind == InputRead::kData)
      r = ReadInput(in, buf.free_space(), std::min(chunk, buf.room()), wait);
    if (r.kind == InputRead::kEnd) {
      status->code = -5;
      LogError("%s:%d upload not done, no delimiter after the file data of %s", kSrc, __LINE__,
               target.c_str());
      return false;
    }
    if (r.kind == InputRead::kReadFailed) {
      status->code = -9;
      LogError("%s:%d failed to read from stdin, errno=%s", kSrc, __LINE__, strerror(r.err));
      return false;
    }
    if (r.kind != InputRead::kData) {
      status->code = -7;
      LogError("%s:%d (pid=%d) NO data within %d seconds, return=%d, errno=%s", kSrc, __LINE__,
               static_cast<int>(getpid()), wait, r.kind == InputRead::kTimeout ? 0 : -1,
               strerror(r.err));
      return false;
    }
    status->received += static_cast<uint64_t>(r.n);
    buf.Added(static_cast<size_t>(r.n));
    const size_t have = buf.size();
    if (status->received > status->total) {
      status->code = -5;
      LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
               static_cast<unsigned long long>(status->received),
               static_cast<unsigned long long>(status->total));
      return false;
    }
    const char* hit = FindDelimiter(buf.data(), have, delim.data(), d);
    if (hit != nullptr) {
      size_t p = static_cast<size_t>(hit - buf.data());
      const size_t n = p > 0 && buf.data()[p - 1] == '\r' ? p - 1 : p;
      if (!write(n, true)) return false;
      RestOfBody rest(status, boundary, hit + d, have - p - d);
      memory.reset();
      if (!rest.Read(ctx)) return false;
      if (how.after_write && !how.after_write(n)) return false;
      return target.Commit(status);
    }
    if (have > keep) {
      const size_t n = AlignedWrite(have - keep, at, align);
      if (!write(n, false)) return false;
      buf.Drop(n);
    }
  }
}

}  // namespace upload
}  // namespace velk
