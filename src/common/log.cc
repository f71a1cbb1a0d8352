#include "common/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/paths.h"

namespace velk {

namespace {

int g_stderr_scopes = 0;    // open StderrScopes of this process
int g_syslog_state = -1;    // -1 not yet tried, 0 unreachable, 1 reachable
pid_t g_syslog_owner = -1;  // the process that tried

// Whether the system log's socket takes messages. syslog(3) drops them
// silently when it does not (no LOG_CONS), so the one clue a deployer has
// would be lost; decided once per process. (A test build probes the socket
// below its root, so that a test can offer one or not.)
bool SyslogReachable() {
  if (g_syslog_state >= 0 && g_syslog_owner == getpid()) return g_syslog_state == 1;
  g_syslog_owner = getpid();
  g_syslog_state = 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string where;
  try {
    where = Fixed(path::kSyslogSocket);
  } catch (const std::bad_alloc&) {
    // Logging never throws (it runs in the C edge's handlers): out of
    // memory, this line goes to standard error and the next one asks again.
    g_syslog_state = -1;
    return false;
  }
  if (where.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, where.c_str(), where.size() + 1);
  // The system logger listens on a datagram socket, an older one on a stream.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool up = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) {
      g_syslog_state = 1;
      break;
    }
  }
  return g_syslog_state == 1;
}

// One line "program: message" on standard error, which a web server puts in
// its error log for a CGI program.
void ToStderr(const char* line) {
  char out[2304];
  int n = snprintf(out, sizeof out - 1, "%s: %s", program_invocation_short_name, line);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof out - 1 ? static_cast<size_t>(n) : sizeof out - 2;
  for (size_t i = 0; i < len; ++i) {
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
  out[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, out, len);
  (void)ignored;
}

}  // namespace

StderrScope::StderrScope() { ++g_stderr_scopes; }
StderrScope::~StderrScope() { --g_stderr_scopes; }

void LogErrorV(const char* fmt, va_list ap) {
  int saved = errno;  // "%m" must see the caller's errno
  char line[2048];
  va_list copy;
  va_copy(copy, ap);
  vsnprintf(line, sizeof line, fmt, copy);
  va_end(copy);
  syslog(LOG_ERR, "%s", line);
  if (g_stderr_scopes > 0 || !SyslogReachable()) ToStderr(line);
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
