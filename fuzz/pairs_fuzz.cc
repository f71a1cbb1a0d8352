// Splitting a parameter line into name and value pairs in place: every name
// and value handed to the visitor lies inside the line, values are never
// longer than the text they were decoded from, and a visitor that stops
// early is not called again.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Byte 0: after how many pairs the visitor stops (0: never) and whether
  // the request is a POST ("+" decodes to a blank only there); the rest is
  // the line, cut at its first NUL as a C string would be.
  unsigned stop_after = data[0] % 8;
  setenv("REQUEST_METHOD", (data[0] & 0x80) != 0 ? "POST" : "GET", 1);
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  line.resize(strlen(line.c_str()));
  const size_t len = line.size();
  // A heap copy of exactly len + 1 bytes, so AddressSanitizer sees any
  // access past the terminator.
  char* buf = static_cast<char*>(malloc(len + 1));
  memcpy(buf, line.c_str(), len + 1);
  unsigned calls = 0;
  bool stopped = false;
  velk::cgi::ForEachPair(buf, [&](const char* name, const char* value) {
    if (stopped) abort();  // called after it asked to stop
    if (name < buf || name > buf + len || value < buf || value > buf + len) abort();
    if (strlen(name) > len || strlen(value) > len) abort();
    ++calls;
    if (stop_after != 0 && calls >= stop_after) {
      stopped = true;
      return false;
    }
    return true;
  });
  free(buf);
  return 0;
}
