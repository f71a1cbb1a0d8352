// The session store's files: the session file path, lookups by exact
// identifier and access-time paths.
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/edge.h"
#include "common/files.h"
#include "common/log.h"
#include "common/raii.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Reads, searches, extends and replaces the session file, and keeps one small file per session
// whose access time marks its last use. A lookup opens the store, lets SearchLines find lines
// holding the quoted identifier, and accepts a line once it parses and its "id" matches. A rewrite
// goes through AtomicWriter in the order Open, Write, Commit, so readers see the old file or the
// new one. IsValidSid guards the places where an identifier becomes a file name. Appending relies
// on the caller holding the store's lock.
constexpr const char* kSrc = "login";
// Buffer size for LineReader, SearchLines and AtomicWriter. kMaxRecordLen must stay below it: a
// record that filled the buffer without its newline could not be read whole.
constexpr size_t kBlock = 65536;

// There is no slash in the set, so an identifier used as a file name cannot name another
// directory.
bool IsSidChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

}  // namespace

namespace velk {

bool IsValidSid(std::string_view sid) {
  if (sid.empty() || sid.size() > kMaxSidLen) return false;
  // Both names pass the character test, yet as file names they mean the directory itself and its
  // parent.
  if (sid == "." || sid == "..") return false;
  for (unsigned char c : sid) {
    if (!IsSidChar(c)) return false;
  }
  return true;
}

// Looks at no more than kMaxSidLen + 1 bytes. A longer text gets a length one over the limit and
// is refused without being read to its end.
bool IsValidSid(const char* sid) {
  return sid != nullptr && IsValidSid(std::string_view(sid, strnlen(sid, kMaxSidLen + 1)));
}

// In the buffer, begin_ is where the current line starts, search_ where the hunt for its newline
// resumes, and end_ where the data stops. base_ is the file offset of the first buffered byte, so
// base_ + begin_ is the offset of the line.
LineReader::LineReader(int fd) : fd_(fd), buf_(new char[kBlock]) {}

// Moves the unfinished line to the front so that it stays in one piece and room is free behind it.
// With begin_ 65000 and end_ 65536, 536 bytes move and base_ grows by 65000. Views handed out
// earlier are no longer valid afterwards.
void LineReader::Fill() {
  if (begin_ > 0) {
    memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    base_ += static_cast<off_t>(begin_);
    end_ -= begin_;
    search_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    ssize_t n = read(fd_, buf_.get() + end_, kBlock - end_);
    if (n < 0 && errno == EINTR) continue;
    // A read error also ends the input, and failed_ is what tells it apart from a real end of
    // file.
    if (n < 0) failed_ = true;
    if (n <= 0) {
      eof_ = true;
      return;
    }
    end_ += static_cast<size_t>(n);
    return;
  }
}

// stop is the position of the newline or the end of the data and is not part of the line. An
// overlong line is given as an empty view with the offset where it began, which is skip_from_ if
// its head has been dropped.
void LineReader::Emit(size_t stop, std::string_view* line, off_t* offset, bool* overlong) {
  *offset = skipping_ ? skip_from_ : base_ + static_cast<off_t>(begin_);
  *overlong = skipping_ || stop - begin_ > kMaxRecordLen;
  *line = *overlong ? std::string_view() : std::string_view(buf_.get() + begin_, stop - begin_);
  skipping_ = false;
}

// The view stays valid until the next call, which may move the buffer. A last line without a
// newline is delivered like the others.
bool LineReader::Next(std::string_view* line, off_t* offset, bool* overlong) {
  for (;;) {
    const void* nl = memchr(buf_.get() + search_, '\n', end_ - search_);
    if (nl != nullptr) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
      Emit(stop, line, offset, overlong);
      begin_ = search_ = stop + 1;
      return true;
    }
    // These bytes hold no newline, so after the next Fill the search covers new data alone.
    search_ = end_;
    if (eof_) {
      // When skipping_ is set the buffer can be empty although an overlong line is still to be
      // reported.
      if (begin_ == end_ && !skipping_) return false;
      Emit(end_, line, offset, overlong);
      begin_ = end_;
      return true;
    }
    if (end_ - begin_ > kMaxRecordLen) {
      // Longer than any record: only where it ends still matters.
      if (!skipping_) skip_from_ = base_ + static_cast<off_t>(begin_);
      skipping_ = true;
      begin_ = end_;
    }
    Fill();
  }
}

UniqueFd OpenStoreFile(const char* path) { return UniqueFd(OpenTrusted(path)); }

UniqueFd OpenStoreFile(const char* path, uid_t alsoOwner) {
  return UniqueFd(OpenTrustedOf(path, 0, alsoOwner));
}

// Returns false when not one byte could be read. An empty line returns true with empty text, so
// blank lines do not end a loop over the file.
bool ReadStoreLine(FILE* f, std::string* line, bool* overlong) {
  line->clear();
  int c;
  bool any = false;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Past the limit the text no longer matters, only where the line ends.
    if (line->size() <= kMaxRecordLen) line->push_back(static_cast<char>(c));
  }
  if (!any) return false;
  // The loop keeps up to kMaxRecordLen + 1 bytes; the one extra byte is the sign that the line was
  // too long.
  if (overlong != nullptr) *overlong = line->size() > kMaxRecordLen;
  return true;
}

UniqueFile OpenStoreStream(const char* path) {
  UniqueFd fd = OpenStoreFile(path);
  if (!fd) return UniqueFile();
  UniqueFile f(fdopen(fd.get(), "r"));
  // After a successful fdopen the stream closes the descriptor, so fd must give it up or it would
  // be closed twice. If fdopen fails, fd closes it.
  if (f) fd.release();
  return f;
}

// line comes without its newline and must not contain one, or it would become two records. The
// caller must hold the store's lock, because the size taken here serves both as the record's
// offset and as the point to cut back to.
bool AppendStoreLine(const char* path, std::string_view line, off_t* at) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  UniqueFd fd(open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  if (at != nullptr) *at = st.st_size;  // the writers append under the store's lock
  std::string text(line);
  text.push_back('\n');
  if (!WriteAll(fd.get(), text)) {
    int saved = errno;
    // A short write (a full disk) must not leave part of the line behind:
    // the next record appended would continue it and be lost with it.
    if (ftruncate(fd.get(), st.st_size) != 0)
      LogError("%s:%d store truncate failed: %m", kSrc, __LINE__);
    errno = saved;
    return false;
  }
  return true;
}

AccessDir::AccessDir(const char* dir)
    : fd_(dir == nullptr ? -1 : open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
  // Its names are the sessions' identifiers: only an owner-only directory
  // of ours keeps them.
  struct stat st;
  if (fd_ && (fstat(fd_.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0))
    fd_.reset();
}

// st can be relied on when the result is true, that is, for a regular file owned by the effective
// user.
bool AccessDir::Stat(const char* sid, struct stat* st) const {
  return fd_ && IsValidSid(sid) && fstatat(fd_.get(), sid, st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st->st_mode) && st->st_uid == geteuid();
}

bool AccessDir::Touch(const char* sid, bool checked) const {
  struct stat st;
  if (!fd_ || !IsValidSid(sid) || (!checked && !Stat(sid, &st))) return false;
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  return utimensat(fd_.get(), sid, times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Without O_EXCL or O_TRUNC, a file that already exists keeps its content and has its mode and
// times renewed.
bool AccessDir::Create(const char* sid) const {
  if (!fd_ || !IsValidSid(sid)) {
    errno = EINVAL;
    return false;
  }
  UniqueFd f(openat(fd_.get(), sid,
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!f) return false;
  struct stat st;
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  return fchmod(f.get(), 0600) == 0 && futimens(f.get(), nullptr) == 0;
}

// A file that is already gone counts as removed.
bool AccessDir::Remove(const char* sid) const {
  if (!fd_ || !IsValidSid(sid)) return false;
  return unlinkat(fd_.get(), sid, 0) == 0 || errno == ENOENT;
}

off_t AccessDir::ReadHint(const char* sid, struct stat* out, bool* checked) const {
  if (!fd_ || !IsValidSid(sid)) return -1;
  // The file's access time is the session's: reading the hint must not
  // move it (O_NOATIME, which only the file's owner may ask for).
  UniqueFd f(openat(fd_.get(), sid,
                    O_RDONLY | O_NOATIME | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f) return -1;
  struct stat st;
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return -1;
  if (out != nullptr && checked != nullptr) {
    *out = st;
    *checked = true;
  }
  char text[24];
  ssize_t n = read(f.get(), text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (end == text || v < 0) return -1;
  return static_cast<off_t>(v);
}

void AccessDir::WriteHint(const char* sid, off_t at) const {
  struct stat st;
  if (!Stat(sid, &st)) return;
  UniqueFd f(openat(fd_.get(), sid, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f) return;
  char text[24];
  int n = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(at));
  // The new text overwrites the old from the start and the rest is cut off: "12\n" over "98765\n"
  // leaves "12\n65\n" until the truncation to 3 bytes.
  if (pwrite(f.get(), text, static_cast<size_t>(n), 0) == n) {
    if (ftruncate(f.get(), n) != 0) return;
  }
  // Writing moved no access time, and the access time is what counts.
}

json_object* FindRecordBySid(const char* sessFile, const char* sid, off_t* offset) {
  if (sessFile == nullptr || !IsValidSid(sid)) return nullptr;
  UniqueFd fd = OpenStoreFile(sessFile);
  if (!fd) return nullptr;
  return FindRecordBySidIn(fd.get(), sid, offset);
}

// Calls visit once for each line that holds needle, even if it occurs there twice, and stops with
// true as soon as visit returns true. The line passed to visit points into the buffer and must not
// be kept.
bool SearchLines(int fd, std::string_view needle,
                 const std::function<bool(std::string_view line, off_t at)>& visit) {
  std::unique_ptr<char[]> buf(new char[kBlock]);
  size_t have = 0;
  off_t base = 0;  // the file offset of buf[0]
  bool skipping = false;
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  for (;;) {
    ssize_t n = read(fd, buf.get() + have, kBlock - have);
    if (n < 0 && errno == EINTR) continue;
    const bool eof = n <= 0;
    if (!eof) have += static_cast<size_t>(n);
    // whole covers the bytes up to the last newline, that is, the complete lines. At the end of
    // the file the remaining bytes count as a line too.
    size_t whole = have;
    if (!eof) {
      const void* nl = memrchr(buf.get(), '\n', have);
      whole = nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
    }
    if (whole == 0 && !eof) {
      if (have == kBlock) {  // a line longer than a block: garbled
        skipping = true;
        base += static_cast<off_t>(have);
        have = 0;
      }
      continue;
    }
    std::string_view text(buf.get(), whole);
    // The bytes up to the first newline are the tail of the line being skipped.
    if (skipping) {
      size_t nl = text.find('\n');
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      skipping = false;
    }
    const off_t textAt = base + (text.data() - buf.get());
    for (size_t from = 0; from < text.size();) {
      const void* hit =
          memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
      if (hit == nullptr) break;
      size_t h = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      // Widens the hit to its line. In "aa\nbbXb\n" a hit at 5 finds the newline at 2, so the line
      // runs from 3 to 7, visit gets "bbXb" with offset 3, and the search goes on at 8.
      size_t begin = text.rfind('\n', h);
      begin = begin == std::string_view::npos ? 0 : begin + 1;
      size_t nl = text.find('\n', h);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      if (visit(text.substr(begin, end - begin), textAt + static_cast<off_t>(begin))) return true;
      from = end + 1;
    }
    if (eof) return false;
    // The unfinished line moves to the front, where the next read completes it.
    memmove(buf.get(), buf.get() + whole, have - whole);
    have -= whole;
    base += static_cast<off_t>(whole);
  }
}

json_object* FindRecordBySidIn(int fd, const char* sid, off_t* offset) {
  if (!IsValidSid(sid)) return nullptr;
  // The quoted identifier finds candidate lines fast; only a parsed "id"
  // that equals it makes the record, so a user named like an identifier, or
  // an identifier inside another value, finds nothing.
  const std::string quoted = "\"" + std::string(sid) + "\"";
  JsonPtr found;
  SearchLines(fd, quoted, [&](std::string_view line, off_t at) {
    if (line.size() > kMaxRecordLen) return false;
    JsonPtr record(ParseRecordStrict(line));
    // A null record gives a null id, so lines that do not parse are passed over. If two lines
    // carry the same identifier, the first one is returned.
    const char* id = RecordSid(record.get());
    if (id == nullptr || std::string_view(id) != std::string_view(sid)) return false;
    if (offset != nullptr) *offset = at;
    found = std::move(record);
    return true;
  });
  return found.release();
}

// An empty result means a null directory or an identifier that is not valid, so callers must test
// for it before using the path.
std::string AccessTimePath(const char* dir, const char* sid) {
  if (dir == nullptr || !IsValidSid(sid)) return std::string();
  std::string path(dir);
  path.push_back('/');
  path.append(sid);
  return path;
}

}  // namespace velk

namespace velk::session {

// Success is 0 here, while UpdateSessionFile returns 1 for it.
int GetSessPath(CgiContext* ctx, char* buf, int size) {
  if (ctx == nullptr || buf == nullptr || size < 1 || ctx->szSessFile == nullptr) return -1;
  if (snprintf(buf, static_cast<size_t>(size), "%s", ctx->szSessFile) < 0) return -1;
  return 0;
}

int UpdateSessionFile(CgiContext* ctx, VLIBC_SZLIST* lines) {
  if (ctx == nullptr || lines == nullptr || ctx->szSessFile == nullptr ||
      ctx->szTmpFile == nullptr) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  std::string content;
  for (int i = 0; i < lines->nItem; ++i) {
    if (lines->pszItem[i] != nullptr) content.append(lines->pszItem[i]);
  }
  switch (Store(ctx).Replace(content)) {
    case 0:
      break;
    case 1:
      VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
      velk::LogError("%s:%d file open error", kSrc, __LINE__);
      return 0;
    case 2:
      velk::LogError("%s:%d file write error", kSrc, __LINE__);
      return 0;
    default:
      // The old store stays in place; report it, so that the caller (the
      // sweep) tries again instead of believing the store was cleaned.
      velk::LogError("%s:%d VLIBCSysRename fail[%m]", kSrc, __LINE__);
      return 0;
  }
  return 1;
}

}  // namespace velk::session

extern "C" int VelkCgiGetSessPath(CgiContext* ctx, char* buf, int size) {
  return velk::Edge(-1, __func__, [&] { return velk::session::GetSessPath(ctx, buf, size); });
}

extern "C" int VelkCgiUpdateSessionFile(CgiContext* ctx, VLIBC_SZLIST* lines) {
  return velk::Edge(0, __func__, [&] { return velk::session::UpdateSessionFile(ctx, lines); });
}
