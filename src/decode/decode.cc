// Percent-decoding of parameters, cookie values and tokens.
//
// "%XX" escapes follow RFC 3986 section 2.1. "+" stands for a blank only in
// application/x-www-form-urlencoded bodies (HTML forms); in a query a "+" is
// an ordinary character for many clients, so GET and HEAD keep it.
#include "decode/decode.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Moves n < 16 bytes down to out (out below in, the ranges may overlap):
// two loads of a fixed size, both made before either store, in place of a
// call for a few bytes.
template <typename Word>
void MoveTwoWords(char* out, const char* in, size_t n) {
  Word first, last;
  memcpy(&first, in, sizeof first);
  memcpy(&last, in + n - sizeof last, sizeof last);
  memcpy(out, &first, sizeof first);
  memcpy(out + n - sizeof last, &last, sizeof last);
}

[[maybe_unused]] void MoveShort(char* out, const char* in, size_t n) {
  if (n >= 8)
    MoveTwoWords<uint64_t>(out, in, n);
  else if (n >= 4)
    MoveTwoWords<uint32_t>(out, in, n);
  else if (n >= 2)
    MoveTwoWords<uint16_t>(out, in, n);
  else if (n == 1)
    *out = *in;
}

char* DecodeSpan(char* text, const char* end, bool plus_is_blank, bool stop_at_amp, int* result) {
  const unsigned char mask =
      static_cast<unsigned char>(1 | (plus_is_blank ? 2 : 0) | (stop_at_amp ? 4 : 0));
#if defined(__SSE2__)
  // The bytes looked for, 16 at a time; a rule that is off looks for "%"
  // twice.
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i plus = _mm_set1_epi8(plus_is_blank ? '+' : '%');
  const __m128i amp = _mm_set1_epi8(stop_at_amp ? '&' : '%');
#endif
  char* out = text;
  char* in = text;
  for (;;) {
    // A run of bytes that need no look is moved whole: 16 at a time while
    // that many are left before the terminator, the rest one by one.
    bool at_special = false;
#if defined(__SSE2__)
    while (end - in >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, percent), _mm_cmpeq_epi8(chunk, plus)),
                       _mm_cmpeq_epi8(chunk, amp));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (bits != 0) {
        const size_t plain = static_cast<size_t>(__builtin_ctz(bits));
        if (out != in) MoveShort(out, in, plain);
        out += plain;
        in += plain;
        at_special = true;
        break;
      }
      // Every byte of the chunk is consumed, so writing it lower (out is
      // never above in) overwrites nothing still to be read.
      if (out != in) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
      out += 16;
      in += 16;
    }
#endif
    if (!at_special) {
      char* run = in;
      while ((kSpecial.bits[static_cast<unsigned char>(*run)] & mask) == 0) ++run;
      if (out != in && run != in) memmove(out, in, static_cast<size_t>(run - in));
      out += run - in;
      in = run;
    }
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
        const size_t left = static_cast<size_t>(end - in);
        auto* amp_at = stop_at_amp ? static_cast<char*>(memchr(in, '&', left)) : nullptr;
        if (amp_at == nullptr) return in + left;
        *amp_at = '\0';
        return amp_at + 1;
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
  DecodeSpan(text, text + strlen(text), plus_is_blank, false, &result);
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
