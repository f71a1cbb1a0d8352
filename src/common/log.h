// The one way the library logs: syslog at priority 3 (error).
//
// The format carries the message exactly as the system defines it, the
// source name and line in front, e.g.
//   LogError("%s:%d bad parameters", kSrc, __LINE__);
// Session identifiers, tokens and passwords never go into a message.
//
// In a test build, when VELKCGI_LOG names a file, every message is also
// appended to it as one line, so that tests can read what was logged.
#pragma once

#include <cstdarg>

namespace velk {

void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogErrorV(const char* fmt, va_list ap);

}  // namespace velk
