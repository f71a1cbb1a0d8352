// The copy loop and what the raw copies share around it (copy_loop.h).
#include "upload/copy_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"

namespace velk {
namespace upload {

// ---- the target --------------------------------------------------------------

TargetFile::~TargetFile() {
  fd_.reset();
  if (!keep_) unlink(path_.c_str());
}

int TargetFile::Open(bool append) {
  umask(0);
  if (append) {
    fd_.reset(open(path_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0777));
    return fd_.get();
  }
  // The directories we write into are often writable by other local users
  // (shares, /tmp): between the removal and the open, one of them could put
  // a symbolic link there and make this process (often root) overwrite a
  // file it points to. So the file is created anew, never through a link.
  unlink(path_.c_str());
  fd_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777));
  return fd_.get();
}

std::string TargetPath(const char* path) {
  const char* slice = SliceTarget();
  char target[4096];
  snprintf(target, sizeof target, "%s", slice != nullptr ? slice : path);
  return target;
}

bool StartRawCopy(TargetFile& target, bool slice, int (*openCode)(int), UploadStatus* status,
                  uint64_t* fileCount) {
  *fileCount = 0;
  if (slice) {
    struct stat st;
    if (stat(target.c_str(), &st) != 0) {
      LogError("%s:%d failed to open path=%s", kSrc, __LINE__, target.c_str());
      return false;
    }
    *fileCount = static_cast<uint64_t>(st.st_size);
  }
  if (target.Open(slice) < 0) {
    int err = errno;
    status->code = openCode(err);
    LogError("%s:%d failed to open path=%s, errno=%s(%d)", kSrc, __LINE__, target.c_str(),
             strerror(err), err);
    return false;
  }
  return true;
}

int EndRawCopy(bool ok, CgiContext* ctx, TargetFile& target, const char* name, const char* fileName,
               UploadProgressFn progress, UploadStatus* status) {
  if (ok) {
    target.Keep();
    target.Close();
    UploadSetFileParams(ctx, target.c_str(), name, fileName);
    return 1;
  }
  UploadDrainInput(nullptr);
  LogError("%s:%d failed to load file", kSrc, __LINE__);
  if (status != nullptr && status->code < 0) CallProgress(progress, status);
  return -1;
}

// ---- standard input ----------------------------------------------------------

int PrepareInput() {
  int fd = fileno(stdin);
  if (fd < 0)
    LogError("%s:%d failed to get fileno of stdin, errno=%s", kSrc, __LINE__, strerror(errno));
  return fd;
}

// ---- the loop ----------------------------------------------------------------

CopyEnd CopyRaw(const CopyPolicy& policy, TargetFile& target, UploadStatus* status,
                UploadProgressFn progress, uint64_t* counter, uint64_t* written) {
  int in = PrepareInput();
  if (in < 0) {
    status->code = -9;
    return CopyEnd::kFailed;
  }
  std::unique_ptr<char[]> buf(new char[policy.chunk]);
  const int wait = ReadWaitSeconds();
  int64_t previous = 0;
  WriteBehind behind;
  // Logs a failed wait or read and gives the copy's end.
  auto failed = [&](const InputRead& r) {
    switch (r.kind) {
      case InputRead::kTimeout:
      case InputRead::kWaitFailed:
        status->code = -7;
        LogError("%s:%d (pid=%d) NO data within %d seconds, return=%d, errno=%s", kSrc, __LINE__,
                 static_cast<int>(getpid()), wait, r.kind == InputRead::kTimeout ? 0 : -1,
                 strerror(r.err));
        break;
      case InputRead::kNotReady:
        status->code = -7;
        LogError("%s:%d failed to wait for the change of file descriptor, errno=%s", kSrc, __LINE__,
                 strerror(r.err));
        break;
      default:
        status->code = -9;
        LogError("%s:%d failed to read from stdin, errno=%s", kSrc, __LINE__, strerror(r.err));
        break;
    }
    return CopyEnd::kFailed;
  };
  for (;;) {
    if (policy.wait_first) {
      InputRead w = WaitForInput(in, wait);
      if (w.kind != InputRead::kData) return failed(w);
    }
    size_t chunk = policy.chunk;
    if (policy.before_read && !policy.before_read(&chunk, previous)) return CopyEnd::kFailed;
    InputRead r = ReadInput(in, buf.get(), chunk, wait);
    if (r.kind == InputRead::kEnd) return CopyEnd::kEndOfInput;
    if (r.kind != InputRead::kData) return failed(r);
    const size_t n = static_cast<size_t>(r.n);
    if (!WriteAll(target.fd(), buf.get(), n)) {
      int err = errno;
      status->code = policy.write_code(err);
      if (policy.write_names_target)
        LogError("%s:%d failed to write file %s, read size=%d, errno=%s(%d)", kSrc, __LINE__,
                 target.c_str(), static_cast<int>(n), strerror(err), err);
      else
        LogError("%s:%d failed to write read size=%d, errno=%s(%d)", kSrc, __LINE__,
                 static_cast<int>(n), strerror(err), err);
      return CopyEnd::kFailed;
    }
    behind.Wrote(target.fd(), n);
    status->received += n;
    *written += n;
    if (counter != nullptr) *counter += n;
    CallProgress(progress, status);
    previous = static_cast<int64_t>(n);
    if (policy.after_write && !policy.after_write(n)) return CopyEnd::kFailed;
    if (policy.enough && policy.enough()) return CopyEnd::kEnough;
  }
}

// ---- the end of a stored file ------------------------------------------------

namespace {

// The new size of the file after the trailer is cut, or -1 when its end is
// no trailer of the rule. The short trailer ends a last file part: CR LF,
// the boundary line, "--", CR LF (L + 6 bytes; RFC 2046 5.1.1). The long
// one is a file part followed by one more part of 2L + 69 bytes in all: it
// starts with CR LF, the boundary line and CR LF, and ends with the short
// trailer. Either must lie within the bytes this request wrote: a piece
// shorter than the trailer, or a file part that is not the last part,
// would otherwise lose earlier data (or earlier pieces).
int64_t CutSize(int fd, uint64_t fileCount, uint64_t written, const char* boundary,
                TrailerRule rule) {
  const std::string b(boundary);
  const std::string shortTrailer = "\r\n" + b + "--\r\n";
  if (rule == TrailerRule::kShortOrLong) {
    const std::string head = "\r\n" + b + "\r\n";
    const uint64_t longLen = 2 * b.size() + 69;
    if (fileCount >= longLen && written >= longLen &&
        FileEndsWith(fd, fileCount, written, shortTrailer.data(), shortTrailer.size()) &&
        FileEndsWith(fd, fileCount - longLen + head.size(), written - longLen + head.size(),
                     head.data(), head.size()))
      return static_cast<int64_t>(fileCount - longLen);
  }
  if (FileEndsWith(fd, fileCount, written, shortTrailer.data(), shortTrailer.size()))
    return static_cast<int64_t>(fileCount - shortTrailer.size());
  return -1;
}

}  // namespace

bool SyncFile(int fd, const std::string& path, UploadStatus* status) {
  if (fsync(fd) == 0) return true;
  int err = errno;
  status->code = CodeForSync(err);
  LogError("%s:%d failed to fsync, path=%s, errno=%s(%d)", kSrc, __LINE__, path.c_str(),
           strerror(err), err);
  return false;
}

bool FinishRawCopy(TargetFile& target, UploadStatus* status, const char* boundary, TrailerRule rule,
                   uint64_t fileCount, uint64_t written) {
  if (status->received != status->total) {
    status->code = -5;
    LogError("%s:%d upload not done, recieve len=%llu bytes, total len = %llu", kSrc, __LINE__,
             static_cast<unsigned long long>(status->received),
             static_cast<unsigned long long>(status->total));
    return false;
  }
  if (!SyncFile(target.fd(), target.path(), status)) return false;
  int64_t size = CutSize(target.fd(), fileCount, written, boundary, rule);
  if (size < 0) {
    status->code = -5;
    LogError("%s:%d upload not done, no closing boundary at the end of path=%s", kSrc, __LINE__,
             target.c_str());
    return false;
  }
  if (ftruncate(target.fd(), static_cast<off_t>(size)) != 0) {
    status->code = -9;
    LogError("%s:%d failed to ftruncate, path=%s, size to truncate=%llu, errno=%s", kSrc, __LINE__,
             target.c_str(), static_cast<unsigned long long>(size), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace upload
}  // namespace velk
