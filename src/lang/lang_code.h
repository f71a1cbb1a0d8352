// Helpers shared by language selection and the UI string tables.
#pragma once

#include <string>

namespace velk::lang {

// A language code as it may become part of a path ("texts/<code>/..."):
// exactly three ASCII letters. Anything else ("../", "u,g", "") is refused.
bool IsLangCode(const char* code);

// "supplang" of the defaults file, read into a buffer of size bytes as the
// callers' limits require; false when it is not found.
bool ReadSupportedLangs(int size, std::string* out);

// A code is supported when it occurs anywhere in the "supplang" list.
inline bool IsSupported(const std::string& supplang, const char* code) {
  return supplang.find(code) != std::string::npos;
}

}  // namespace velk::lang
