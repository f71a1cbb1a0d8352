// Percent-decoding of parameters, cookie values and tokens.
//
// "%XX" escapes follow RFC 3986 section 2.1. "+" stands for a blank only in
// application/x-www-form-urlencoded bodies (HTML forms); in a query a "+" is
// an ordinary character for many clients, so GET and HEAD keep it.
#include <strings.h>

#include <cstdlib>

#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "velkcgi.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace velk {
namespace cgi {

int RequestMethodKind() {
  const char* method = getenv("REQUEST_METHOD");
  if (method == nullptr) return kMethodPost;
  if (strcasecmp(method, "GET") == 0) return kMethodGet;
  if (strcasecmp(method, "HEAD") == 0) return kMethodHead;
  return kMethodPost;
}

int DecodeParam(char* text, bool plus_is_blank) {
  if (text == nullptr) return -1;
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

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiRequestMethodKind(void) {
  return velk::Edge(velk::cgi::kMethodPost, __func__,
                    [] { return velk::cgi::RequestMethodKind(); });
}

int VelkCgiDecodeParam(char* text) {
  return velk::Edge(-1, __func__, [&] {
    if (text == nullptr) return -1;
    return velk::cgi::DecodeParam(text, velk::cgi::RequestMethodKind() == velk::cgi::kMethodPost);
  });
}

}  // extern "C"
