#include "lang/lang_code.h"

#include <vector>

#include "common/paths.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::lang {

bool IsLangCode(const char* code) {
  if (code == nullptr) return false;
  // A shorter string fails at its terminating zero, so code[3] is read after three letters were
  // seen.
  for (int i = 0; i < 3; ++i) {
    char c = code[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return code[3] == '\0';
}

bool ReadSupportedLangs(int size, std::string* out) {
  std::vector<char> buf(static_cast<size_t>(size), '\0');
  std::string path = Fixed(path::kVelkInfoDefaults);
  if (VLIBCFileGetKeyValue(path.c_str(), "supplang", buf.data(), size, 0) <= 0) return false;
  buf[static_cast<size_t>(size) - 1] = '\0';
  out->assign(buf.data());
  return true;
}

}  // namespace velk::lang
