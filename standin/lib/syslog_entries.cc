// The system log of events (VELKLogSet1).
//
// File "/var/log/velk/events.log" (below the stand-in's root), created with
// its directories when missing (files 0600, directories 0700). One entry per
// line, eight fields separated by one tab:
//
//   TIME  LEVEL  CATEGORY  EVENT  USER  ARG1  ARG2  ARG3
//
//   TIME      seconds since 1970, decimal
//   LEVEL     decimal, as passed
//   CATEGORY  decimal, as passed
//   EVENT     "0x" and eight upper-case hexadecimal digits, e.g. 0x11800101
//   USER, ARG1..ARG3
//             the texts as passed (NULL is written as an empty field), with
//             "\" written as "\\", a tab as "\t", a newline as "\n" and a
//             carriage return as "\r", so that an entry is always one line
//
// Each entry is written with a single append, so entries of concurrent
// processes do not interleave. The log is never rotated by the stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "standin_root.h"
#include "velk_log.h"
#include "vlibc.h"

namespace {

constexpr const char* kLogDir = "/var/log/velk";
constexpr const char* kLogFile = "/var/log/velk/events.log";

void AppendEscaped(std::string* out, const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '\\':
        out->append("\\\\");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        out->push_back(*p);
    }
  }
}

// Creates every missing directory of dir (a fixed path) below the root.
bool MakeDirs(std::string_view dir) {
  std::string built = standin::Path("");
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos + 1);
    if (next == std::string_view::npos) next = dir.size();
    built.append(dir.substr(pos, next - pos));
    pos = next;
    if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

extern "C" int VELKLogSet1(int level, int category, int event, const char* user, const char* arg1,
                           const char* arg2, const char* arg3) {
  if (!MakeDirs(kLogDir)) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  char head[96];
  snprintf(head, sizeof head, "%lld\t%d\t%d\t0x%08X\t", static_cast<long long>(time(nullptr)),
           level, category, static_cast<unsigned>(event));
  std::string line = head;
  AppendEscaped(&line, user);
  for (const char* arg : {arg1, arg2, arg3}) {
    line.push_back('\t');
    AppendEscaped(&line, arg);
  }
  line.push_back('\n');

  std::string path = standin::Path(kLogFile);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  ssize_t n = write(fd, line.data(), line.size());
  int closed = close(fd);
  if (n != static_cast<ssize_t>(line.size()) || closed != 0) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}
