// The request token of a request, from the X-VELK-TOKEN header, the
// "VelkToken" parameter and the referer's query. A token is returned only
// when every place the request used agrees, and it is the (decoded) text of
// those places, terminated inside the caller's buffer.
//
// Input: byte 0 says which places are present and the buffer size; the
// rest is "header NUL query NUL referer".
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "velkcgi.h"

namespace {

std::string Field(std::string& rest) {
  size_t nul = rest.find('\0');
  std::string head = rest.substr(0, nul);
  rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  return head;
}

std::string Decoded(const std::string& s) {
  std::string copy = s;
  VelkCgiDecodeParam(copy.data());
  return std::string(copy.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& root = fuzz::Root();
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string header = Field(rest), query = Field(rest), referer = Field(rest);
  static const int kSizes[] = {1, 8, 100, 4096};
  const int buf_size = kSizes[(data[0] >> 3) & 3];
  setenv("REQUEST_METHOD", "GET", 1);
  if (data[0] & 1)
    setenv("HTTP_X_VELK_TOKEN", header.c_str(), 1);
  else
    unsetenv("HTTP_X_VELK_TOKEN");
  if (data[0] & 2)
    setenv("QUERY_STRING", query.c_str(), 1);
  else
    unsetenv("QUERY_STRING");
  if (data[0] & 4)
    setenv("HTTP_REFERER", referer.c_str(), 1);
  else
    unsetenv("HTTP_REFERER");

  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) == 1) {
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(buf_size)));
    int r = VelkCgiGetRequestToken(&ctx, buf, buf_size);
    if (r == 1) {
      if (strnlen(buf, static_cast<size_t>(buf_size)) >= static_cast<size_t>(buf_size)) abort();
      // A header that was sent is the token: nothing else may replace it.
      if ((data[0] & 1) && (header.empty() || Decoded(header) != buf)) abort();
    }
    free(buf);
  }
  VelkCgiFree(&ctx);
  return 0;
}
