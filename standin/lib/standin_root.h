// Where the stand-in keeps its files. An installed stand-in uses the paths as
// written (the machine's own /etc/passwd, ...); a test or demo build places
// them under $VELKCGI_ROOT, the same root the library uses.
#pragma once

#include <string>
#include <string_view>

namespace standin {

inline std::string Path(std::string_view fixed) {
  std::string out;
#ifdef VELKCGI_TEST_BUILD
  if (const char* root = secure_getenv("VELKCGI_ROOT")) out = root;
#endif
  out.append(fixed);
  return out;
}

}  // namespace standin
