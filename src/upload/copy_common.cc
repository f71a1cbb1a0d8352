// What the copies share: the errno-to-code tables, the chunk buffer, the
// write-behind and the name rules (the delimiter search: find_delimiter.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "upload/copy_loop.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {

int32_t g_consumed_bytes = 0;

namespace {

// One table a failure kind: the errno values with their own code; any
// other errno gives the table's last code.
struct ErrCode {
  int err;
  int code;
};

template <size_t N>
int Lookup(const ErrCode (&table)[N], int err) {
  for (size_t i = 0; i + 1 < N; ++i)
    if (table[i].err == err) return table[i].code;
  return table[N - 1].code;
}

constexpr ErrCode kOpenCodes[] = {{EACCES, -1}, {EPERM, -1},         {EBADF, -4},
                                  {EINVAL, -4}, {EIO, -4},           {EROFS, -3},
                                  {ENOSPC, -2}, {ENAMETOOLONG, -10}, {0, -9}};
constexpr ErrCode kWriteCodes[] = {{EBADF, -4},   {EINVAL, -4}, {EIO, -4}, {ENOSPC, -2},
                                   {EDQUOT, -11}, {EFBIG, -15}, {0, -9}};
constexpr ErrCode kSyncCodes[] = {{EBADF, -4}, {EINVAL, -4}, {EIO, -4}, {EROFS, -3}, {0, -9}};
constexpr ErrCode kAccessCodes[] = {{EROFS, -3}, {ENOENT, -4}, {ENOTDIR, -4}, {0, -1}};

}  // namespace

int CodeForOpen(int err) { return Lookup(kOpenCodes, err); }
int CodeForOpenNoTruncate(int err) { return err == EIO ? -9 : CodeForOpen(err); }
int CodeForWrite(int err) { return Lookup(kWriteCodes, err); }
int CodeForRawWrite(int err) { return err == EFBIG ? -9 : CodeForWrite(err); }
int CodeForSync(int err) { return Lookup(kSyncCodes, err); }
int CodeForAccess(int err) { return Lookup(kAccessCodes, err); }

ChunkBuffer::ChunkBuffer(char* memory, size_t area) : area_(area) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(memory) + kCarryRoom;
  read_area_ = memory + (kPage - at % kPage) % kPage + kCarryRoom;
}

void ChunkBuffer::Drop(size_t n) {
  const size_t rest = size() - n;
  char* from = data() + n;
  if (rest <= kCarryRoom) {
    memmove(read_area_ - rest, from, rest);
    carried_ = rest;
    read_ = 0;
  } else {
    memmove(read_area_, from, rest);
    carried_ = 0;
    read_ = rest;
  }
}

uint64_t WritePosition(int fd) {
  int flags = fcntl(fd, F_GETFL);
  struct stat st;
  if (flags >= 0 && (flags & O_APPEND) != 0)
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  off_t at = lseek(fd, 0, SEEK_CUR);
  return at > 0 ? static_cast<uint64_t>(at) : 0;
}

void WriteBehind::Wrote(int fd, size_t n) {
  constexpr uint64_t kStep = 8u << 20;
  written_ += n;
  if (written_ - done_ < kStep) return;
  // The bytes since the last hint end at the file position (also for a
  // slice file opened for appending).
  off_t end = lseek(fd, 0, SEEK_CUR);
  off_t len = static_cast<off_t>(written_ - done_);
  if (end >= len) sync_file_range(fd, end - len, len, SYNC_FILE_RANGE_WRITE);
  done_ = written_;
}

namespace {
bool EndsInTmp(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && memcmp(name + n - 4, "_tmp", 4) == 0;
}
}  // namespace

// A program reads the stored file's path from "<form name>_tmp". A client
// that may name a field (or its file part) so could make the program read,
// move or delete a path of its choosing.
bool FieldNameAllowed(const char* name) { return !EndsInTmp(name); }

bool FileNameKeyAllowed(const char* name) {
  // "%s_tmp" is formatted into 128 bytes: a longer name would publish the
  // path under a cut key, which may be another field's name.
  return !EndsInTmp(name) && strlen(name) + 4 <= 127;
}

}  // namespace upload
}  // namespace velk
