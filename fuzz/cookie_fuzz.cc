// The cookie header of a request (RFC 6265 syntax, and whatever a client
// sends instead), parsed and looked up.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "velkcgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::Root();
  std::string header(reinterpret_cast<const char*>(data), size);
  setenv("HTTP_COOKIE", header.c_str(), 1);
  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) == 1 && VelkCgiLoadInCookies(&ctx) == 1) {
    VelkCgiGetInCookies(&ctx, "id", nullptr);
    VelkCgiGetInCookies(&ctx, "", nullptr);
  }
  VelkCgiFree(&ctx);
  return 0;
}
