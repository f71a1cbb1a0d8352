// The percent decoder under every request method: no read or write outside
// the text, and a decoded text is never longer than its input.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "velkcgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "get", "PUT", nullptr};
  const char* method = kMethods[data[0] % 6];
  if (method != nullptr)
    setenv("REQUEST_METHOD", method, 1);
  else
    unsetenv("REQUEST_METHOD");
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t in_len = strlen(text.c_str());
  char* buf = static_cast<char*>(malloc(text.size() + 1));
  memcpy(buf, text.c_str(), text.size() + 1);
  if (VelkCgiDecodeParam(buf) == 0 && strlen(buf) > in_len) abort();
  free(buf);
  return 0;
}
