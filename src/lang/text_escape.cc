/*
 * Copies a text byte by byte, adding backslashes where a quoted script string needs them.
 */
#include "lang/text_escape.h"

#include <cstring>
#include <new>

namespace velk::lang {

bool EscapeForScript(const char* text, std::string* out) {
  try {
    size_t n = strlen(text);
    out->clear();
    // At worst each byte becomes two.
    out->reserve(2 * n + 1);
    for (size_t i = 0; i < n; ++i) {
      char c = text[i];
      if (c == '"' || c == '\'') {
        out->push_back('\\');
        out->push_back(c);
      } else if (c == '\\') {
        // At the last byte this reads the terminating zero, so a trailing backslash is doubled.
        char next = text[i + 1];
        if (next == 'n' || next == 'r' || next == 't') {
          out->push_back('\\');
          out->push_back(next);
          ++i;
        } else {
          out->append("\\\\");
        }
      } else {
        out->push_back(c);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace velk::lang
