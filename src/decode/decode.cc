// Percent-decoding of parameters, cookie values and tokens.
//
// "%XX" escapes follow RFC 3986 section 2.1. "+" stands for a blank only in
// application/x-www-form-urlencoded bodies (HTML forms); in a query a "+" is
// an ordinary character for many clients, so GET and HEAD keep it.
#include "decode/decode.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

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
namespace decode {

int RequestMethodKind() {
  const char* method = getenv("REQUEST_METHOD");
  if (method == nullptr) return kMethodPost;
  if (strcasecmp(method, "GET") == 0) return kMethodGet;
  if (strcasecmp(method, "HEAD") == 0) return kMethodHead;
  return kMethodPost;
}

// Bytes a decoding pass must look at: bit 1 the terminator and "%", bit 2
// "+", bit 4 "&"; all others are copied as they are.
struct SpecialTable {
  unsigned char bits[256] = {};
  constexpr SpecialTable() : bits() {
    bits[0] = 1;
    bits[static_cast<unsigned char>('%')] = 1;
    bits[static_cast<unsigned char>('+')] = 2;
    bits[static_cast<unsigned char>('&')] = 4;
  }
};
constexpr SpecialTable kSpecial;

char* DecodeSpan(char* text, bool plus_is_blank, bool stop_at_amp, int* result) {
  const unsigned char mask =
      static_cast<unsigned char>(1 | (plus_is_blank ? 2 : 0) | (stop_at_amp ? 4 : 0));
  char* out = text;
  char* in = text;
  for (;;) {
    // A run of bytes that need no look is moved whole.
    char* run = in;
    while ((kSpecial.bits[static_cast<unsigned char>(*run)] & mask) == 0) ++run;
    if (out != in) memmove(out, in, static_cast<size_t>(run - in));
    out += run - in;
    in = run;
    if (*in == '\0' || *in == '&') break;
    if (*in == '%') {
      // The second digit is looked at only when the first one is there, so a
      // "%" at the very end never reads past the terminator.
      int high = HexValue(in[1]);
      int low = high < 0 ? -1 : HexValue(in[2]);
      if (low < 0) {
        // A broken escape stops at once: the decoded bytes stay at the
        // start, the rest of the input after them, without a new
        // terminator (the end of the value is still cut off).
        *result = -1;
        char* end = stop_at_amp ? strchr(in, '&') : nullptr;
        if (end == nullptr) return in + strlen(in);
        *end = '\0';
        return end + 1;
      }
      *out++ = static_cast<char>(high << 4 | low);
      in += 3;
    } else {  // "+"
      *out++ = ' ';
      ++in;
    }
  }
  char* next = *in == '&' ? in + 1 : in;
  *out = '\0';
  *result = 0;
  return next;
}

int DecodeParam(char* text, bool plus_is_blank) {
  if (text == nullptr) return -1;
  int result = 0;
  DecodeSpan(text, plus_is_blank, false, &result);
  return result;
}

int DecodeRequestValue(char* text) { return DecodeParam(text, RequestMethodKind() == kMethodPost); }

}  // namespace decode
}  // namespace velk

extern "C" {

int VelkCgiDecodeParam(char* text) {
  return velk::Edge(-1, __func__, [&] { return velk::decode::DecodeRequestValue(text); });
}

}  // extern "C"
