// String helpers of the core utility library.
//
// VLIBCStrTok and VLIBCStrSep split str at any character of delims and
// append the fields to *pplist (allocated when NULL); the result is the
// number of fields of str. StrTok skips empty fields (as strtok(3)); StrSep
// keeps them (as strsep(3)), so "a,,b" gives three fields and "" one.
// VLIBCStrTrim removes blanks, tabs, CR and LF from both ends, StrTrimSpace
// every isspace character; both return the new length.
#include <cctype>
#include <cstring>
#include <string>

#include "vlibc.h"

namespace {

int Split(const char* str, const char* delims, VLIBC_SZLIST** ppl, bool keep_empty) {
  if (str == nullptr || delims == nullptr || ppl == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  if (*ppl == nullptr && (*ppl = VLIBCSzListAlloc(16)) == nullptr) return -1;
  int count = 0;
  const char* p = str;
  for (;;) {
    size_t n = strcspn(p, delims);
    if (n > 0 || keep_empty) {
      if (VLIBCSzListPush(ppl, std::string(p, n).c_str()) < 0) return -1;
      ++count;
    }
    if (p[n] == '\0') break;
    p += n + 1;
  }
  return count;
}

int Trim(char* str, bool (*strip)(unsigned char)) {
  if (str == nullptr) return -1;
  size_t len = strlen(str);
  size_t b = 0;
  while (b < len && strip(static_cast<unsigned char>(str[b]))) ++b;
  while (len > b && strip(static_cast<unsigned char>(str[len - 1]))) --len;
  memmove(str, str + b, len - b);
  str[len - b] = '\0';
  return static_cast<int>(len - b);
}

}  // namespace

extern "C" {

int VLIBCStrTok(const char* str, const char* delims, VLIBC_SZLIST** pplist) {
  return Split(str, delims, pplist, false);
}

int VLIBCStrSep(const char* str, const char* delims, VLIBC_SZLIST** pplist) {
  return Split(str, delims, pplist, true);
}

int VLIBCStrTrim(char* str) {
  return Trim(str, [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

int VLIBCStrTrimSpace(char* str) {
  return Trim(str, [](unsigned char c) { return isspace(c) != 0; });
}

}  // extern "C"
