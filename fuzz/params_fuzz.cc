// A whole request's parameters: method, query string and body (with a
// CONTENT_LENGTH that may disagree with the body), loaded and looked up.
//
// Input: byte 0 picks the method, byte 1 how CONTENT_LENGTH relates to the
// body; the rest is "query NUL body".
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "velkcgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string& root = fuzz::Root();
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  setenv("REQUEST_METHOD", kMethods[data[0] % 4], 1);
  auto [query, body] = fuzz::SplitAtNul(data + 2, size - 2);
  setenv("QUERY_STRING", query.c_str(), 1);
  std::string length;
  switch (data[1] % 6) {
    case 0:
      length = std::to_string(body.size());
      break;
    case 1:
      length = std::to_string(body.size() + 7);
      break;  // body shorter than announced
    case 2:
      length = std::to_string(body.size() / 2);
      break;  // body longer
    case 3:
      length = "-5";
      break;
    case 4:
      length = "12abc";
      break;
    default:
      length = "";
      break;
  }
  if (data[1] % 7 == 6)
    unsetenv("CONTENT_LENGTH");
  else
    setenv("CONTENT_LENGTH", length.c_str(), 1);
  setenv("HTTP_REFERER", ("http://127.0.0.1/x.cgi?" + query).c_str(), 1);
  fuzz::WithStdin(body, [&] {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) == 1) {
      VelkCgiGetCGIParam(&ctx, "a", nullptr);
      VelkCgiGetCGIParam(&ctx, "", nullptr);
      VelkCgiGetRequestParam(&ctx, "id", nullptr);
    }
    VelkCgiFree(&ctx);
  });
  return 0;
}
