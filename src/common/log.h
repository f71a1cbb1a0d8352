// The one way the library logs: syslog at priority 3 (error).
//
// The format carries the message exactly as the system defines it, the
// source name and line in front, e.g.
//   LogError("%s:%d bad parameters", kSrc, __LINE__);
// Session identifiers, tokens and passwords never go into a message.
//
// A CGI program's standard error goes to the web server's error log. Every
// message is also written there, as one line "program: message", while a
// StderrScope is open (the start of a request, whose failure a deployer must
// see) and whenever the system log cannot be reached.
//
// In a test build, when VELKCGI_LOG names a file, every message is also
// appended to it as one line, so that tests can read what was logged.
#pragma once

#include <cstdarg>

namespace velk {

void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogErrorV(const char* fmt, va_list ap);

// While one is alive, messages also go to standard error.
class StderrScope {
 public:
  StderrScope();
  ~StderrScope();
  StderrScope(const StderrScope&) = delete;
  StderrScope& operator=(const StderrScope&) = delete;
};

}  // namespace velk
