// Line files of the core utility library: text files of one record a line
// (the session list, cache lists). A line is everything up to a newline; a
// line may be of any length. Lines are matched by a plain substring.
//
// Appends are one write(2) on a descriptor opened with O_APPEND, so appends
// of concurrent processes never interleave within a line. Replacing or
// deleting a line rewrites the file through a temporary file and a rename;
// callers that mix rewrites with appends serialise them with a lock of
// their own. A new file gets mode 0600. Lines with a line break inside are
// refused: they would become two records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rewrite.h"
#include "vlibc.h"

namespace {

constexpr unsigned kNewFileMode = 0600;

// line without its one optional final newline; false when a break remains.
bool OneLine(const char* line, std::string* out) {
  out->assign(line);
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return out->find_first_of("\r\n") == std::string::npos;
}

int SetErr(int code, int line) {
  VLIBCErrSetEx(code, __FILE__, line);
  return -1;
}

}  // namespace

extern "C" {

int VLIBCFileGetLine(const char* path, const char* text, char* buf, int size, int flags) {
  (void)flags;
  if (path == nullptr || text == nullptr || buf == nullptr || size <= 0)
    return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  std::vector<std::string> lines;
  if (!standin::ReadLines(path, &lines))
    return SetErr(errno == EIO ? VLIBC_ERR_READ : VLIBC_ERR_OPEN, __LINE__);
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) {
      snprintf(buf, static_cast<size_t>(size), "%s", l.c_str());
      return 1;
    }
  }
  return 0;
}

int VLIBCFileSetLine(const char* path, const char* text, const char* newLine, int flags) {
  (void)flags;
  std::string replacement;
  if (path == nullptr || text == nullptr || *text == '\0' ||
      (newLine != nullptr && !OneLine(newLine, &replacement)))
    return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  std::vector<std::string> lines;
  if (!standin::ReadLines(path, &lines))
    return SetErr(errno == EIO ? VLIBC_ERR_READ : VLIBC_ERR_OPEN, __LINE__);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) == std::string::npos) continue;
    if (newLine != nullptr)
      lines[i] = replacement;
    else
      lines.erase(lines.begin() + static_cast<long>(i));
    if (!standin::ReplaceLines(path, lines, kNewFileMode)) return SetErr(VLIBC_ERR_WRITE, __LINE__);
    return 1;
  }
  return 0;  // no line holds text: nothing changed
}

int VLIBCFileAddLine(const char* path, const char* after, const char* line, int size) {
  (void)size;  // a buffer-size hint of the platform's interface; lines are not cut
  std::string l;
  if (path == nullptr || line == nullptr || !OneLine(line, &l))
    return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  if (after != nullptr) {
    // Insert after the first line that contains after (at the end when none).
    std::vector<std::string> lines;
    if (!standin::ReadLines(path, &lines) && errno != ENOENT)
      return SetErr(VLIBC_ERR_READ, __LINE__);
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(after) != std::string::npos) {
        at = i + 1;
        break;
      }
    lines.insert(lines.begin() + static_cast<long>(at), l);
    if (!standin::ReplaceLines(path, lines, kNewFileMode)) return SetErr(VLIBC_ERR_WRITE, __LINE__);
    return 1;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return SetErr(VLIBC_ERR_OPEN, __LINE__);
  l += '\n';
  ssize_t w;
  do {
    w = write(fd, l.data(), l.size());
  } while (w < 0 && errno == EINTR);
  int saved = errno;
  if (w != static_cast<ssize_t>(l.size())) {
    // A short write (full disk, file-size limit) must not leave part of the
    // line behind: the next appended line would continue it and be lost
    // with it. The part ends where the descriptor's offset now is; it is cut
    // only while it is still the end of the file (no other append followed).
    struct stat st;
    off_t end = w > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (end >= w && fstat(fd, &st) == 0 && st.st_size == end) {
      int cut = ftruncate(fd, end - w);
      (void)cut;  // the write error is what the caller hears of
    }
    close(fd);
    errno = saved;
    return SetErr(VLIBC_ERR_WRITE, __LINE__);
  }
  close(fd);
  return 1;
}

}  // extern "C"
