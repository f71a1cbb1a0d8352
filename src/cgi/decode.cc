// Percent-decoding of parameters, cookie values and tokens.
//
// "%XX" escapes follow RFC 3986 section 2.1. "+" stands for a blank only in
// application/x-www-form-urlencoded bodies (HTML forms); in a query a "+" is
// an ordinary character for many clients, so GET and HEAD keep it.
#include <strings.h>

#include <cstdlib>

#include "cgi/cgi_internal.h"
#include "velkcgi.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

int VelkCgiRequestMethodKind(void) {
  const char* method = getenv("REQUEST_METHOD");
  if (method == nullptr) return velk::cgi::kMethodPost;
  if (strcasecmp(method, "GET") == 0) return velk::cgi::kMethodGet;
  if (strcasecmp(method, "HEAD") == 0) return velk::cgi::kMethodHead;
  return velk::cgi::kMethodPost;
}

VELKCGI_EXPORT int VelkCgiDecodeParam(char* text) {
  if (text == nullptr) return -1;
  const bool plus_is_blank = VelkCgiRequestMethodKind() == velk::cgi::kMethodPost;
  char* out = text;
  const char* in = text;
  while (*in != '\0') {
    if (*in == '%') {
      // The second digit is looked at only when the first one is there, so a
      // "%" at the very end never reads past the terminator.
      int high = HexValue(in[1]);
      int low = high < 0 ? -1 : HexValue(in[2]);
      // A broken escape stops at once: the decoded bytes stay at the start,
      // the rest of the input after them, without a new terminator.
      if (low < 0) return -1;
      *out++ = static_cast<char>(high << 4 | low);
      in += 3;
    } else if (*in == '+' && plus_is_blank) {
      *out++ = ' ';
      ++in;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return 0;
}

}  // extern "C"
