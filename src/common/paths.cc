/*
 * Builds usable file names by putting a root, empty outside test builds, before fixed paths.
 */
#include "common/paths.h"

#include <cstdlib>

namespace velk {

std::string Root() {
#ifdef VELKCGI_TEST_BUILD
  const char* root = secure_getenv("VELKCGI_ROOT");
  if (root != nullptr) return root;
#endif
  return std::string();
}

std::string Fixed(std::string_view p) {
  std::string out = Root();
  // No separator is added, so p needs its leading slash: "/t" and "/dev/log" give "/t/dev/log".
  out.append(p);
  return out;
}

}  // namespace velk
