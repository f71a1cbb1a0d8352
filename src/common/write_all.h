// Writing a whole buffer to a descriptor, for the library and the programs
// built beside it (velkwarm): one loop that goes on after EINTR and short
// writes. Needs nothing but the C library.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace velk {

// Writes all n bytes, going on after EINTR and short writes. Returns true
// when everything was written; on false errno tells why (0: the descriptor
// took nothing).
inline bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = 0;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool WriteAll(int fd, std::string_view s) { return WriteAll(fd, s.data(), s.size()); }

}  // namespace velk
