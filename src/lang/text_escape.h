// Escaping of UI texts for use inside a quoted script string.
#pragma once

#include <string>

namespace velk::lang {

// Quotes (" and ') get a backslash in front; a backslash that starts one of
// the escapes \n, \r or \t is kept with its letter; any other backslash is
// doubled; every other byte is copied. False when memory runs out.
bool EscapeForScript(const char* text, std::string* out);

}  // namespace velk::lang
