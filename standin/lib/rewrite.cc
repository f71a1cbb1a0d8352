/*
 * Loads a text file into a vector of lines, writes such a vector back as a whole file, and splits
 * a line into words and numbers. Callers edit the vector between reading and replacing; nothing is
 * locked here, so a change made to the file in between is overwritten. Both file functions save
 * errno across their cleanup calls, so the caller sees the cause of a failure.
 */
#include "rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace standin {

// Appends to *lines without clearing it; lines read before a read error stay there.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  errno = 0;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines->push_back(std::move(line));
  }
  int err = ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  free(buf);
  fclose(f);
  errno = err;
  return err == 0;
}

bool ReplaceLines(const std::string& path, const std::vector<std::string>& lines, unsigned new_mode,
                  bool force_mode) {
  struct stat old;
  bool existed = stat(path.c_str(), &old) == 0;
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      ok = false;
    else
      done += static_cast<size_t>(w);
  }
  if (ok) {
    if (existed && !force_mode) {
      // Best effort: only root may give the file back to another owner.
      if (fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
      // Follows fchown, which can clear the set-user-ID and set-group-ID bits.
      ok = fchmod(fd, old.st_mode & 07777) == 0;
    } else {
      ok = fchmod(fd, new_mode & 07777) == 0;
    }
  }
  // Flushed before the rename, so a crash should not leave path naming a file whose data never
  // reached the disk.
  if (ok) ok = fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = err;
  }
  return ok;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks leave an empty run, which is not a word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool WordNumber(const std::string& word, long long* value) {
  // An empty word reads its terminator here, giving 0, and the size test refuses it; "-" gives 1
  // and is refused likewise.
  size_t digits = word[0] == '+' || word[0] == '-' ? 1 : 0;
  if (word.size() <= digits) return false;
  for (size_t i = digits; i < word.size(); ++i)
    if (word[i] < '0' || word[i] > '9') return false;
  errno = 0;
  long long v = strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *value = v;
  return true;
}

}  // namespace standin
