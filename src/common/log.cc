#include "common/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velk {

void LogErrorV(const char* fmt, va_list ap) {
  int saved = errno;  // "%m" must see the caller's errno
  char line[2048];
  va_list copy;
  va_copy(copy, ap);
  vsnprintf(line, sizeof line, fmt, copy);
  va_end(copy);
  syslog(LOG_ERR, "%s", line);
#ifdef VELKCGI_TEST_BUILD
  const char* sink = secure_getenv("VELKCGI_LOG");
  if (sink != nullptr && *sink != '\0') {
    int fd = open(sink, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char out[2050];
      int n = snprintf(out, sizeof out, "%s\n", line);
      if (n > 0) {
        ssize_t ignored = write(fd, out, n < (int)sizeof out ? n : (int)sizeof out - 1);
        (void)ignored;
      }
      close(fd);
    }
  }
#endif
  errno = saved;
}

void LogError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogErrorV(fmt, ap);
  va_end(ap);
}

}  // namespace velk
