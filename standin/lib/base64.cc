// Base64 decoding of the system services (RFC 4648, section 4: the standard
// alphabet with "=" padding).
//
// CR and LF between groups are skipped (line-wrapped encoder output); any
// other character outside the alphabet, "=" anywhere but at the end, more
// than two "=", or a final group of a single character is bad input.
// Missing padding is accepted. *outLen gives the size of out on entry and
// the number of bytes written on return. 1 on success; 0 on bad input or a
// too small out (the error state says which).
#include <cstring>

#include "velksys.h"

namespace {

int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" int VELKEncodingBase64Decode(const char* in, int len, unsigned char* out, int* outLen) {
  if (in == nullptr || out == nullptr || outLen == nullptr || len < 0 || *outLen < 0) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return 0;
  }
  int cap = *outLen;
  int written = 0;
  unsigned acc = 0;
  int bits = 0;
  int group = 0;  // characters of the current 4-character group
  int pad = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = Value(c);
    if (v < 0 || pad > 0) {  // bad character, or data after padding
      VLIBCErrSetEx(VLIBC_ERR_FORMAT, __FILE__, __LINE__);
      return 0;
    }
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    group = (group + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      if (written >= cap) {
        VLIBCErrSetEx(VLIBC_ERR_BUFFER_TOO_SMALL, __FILE__, __LINE__);
        return 0;
      }
      out[written++] = static_cast<unsigned char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // A group of one character carries no byte; padding must complete the group.
  if (group == 1 || pad > 2 || (pad > 0 && (group + pad) % 4 != 0)) {
    VLIBCErrSetEx(VLIBC_ERR_FORMAT, __FILE__, __LINE__);
    return 0;
  }
  *outLen = written;
  return 1;
}
