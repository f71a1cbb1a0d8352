// The cookie header of a request (RFC 6265 syntax, and whatever a client
// sends instead), parsed and looked up.
//
// Checked besides the sanitizers: every lookup of a parsed name gives its
// value; the parsed table, written back into a header (each value
// percent-encoded, the pair whose name holds a blank first, as only the
// first pair may), parses back to the same pairs.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velkcgi.h"

namespace {

constexpr const char* kTarget = "cookie";

std::map<std::string, std::string> Parse(const std::string& root, const std::string& header,
                                         bool check_lookups) {
  setenv("HTTP_COOKIE", header.c_str(), 1);
  CgiContext ctx{};
  std::map<std::string, std::string> table;
  if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) == 1 && VelkCgiLoadInCookies(&ctx) == 1) {
    VelkCgiGetInCookies(&ctx, "id", nullptr);
    VelkCgiGetInCookies(&ctx, "", nullptr);
    table = fuzz::Table(ctx.phInCookie);
    if (check_lookups) {
      for (const auto& [name, value] : table) {
        const char* got = VelkCgiGetInCookies(&ctx, name.c_str(), nullptr);
        if (got == nullptr || value != got)
          fuzz::Fail(kTarget, "lookup of '" + name + "' differs from the parsed table");
      }
    }
  }
  VelkCgiFree(&ctx);
  return table;
}

std::string Encode(const std::string& value) {
  if (value.empty()) return "";
  std::vector<char> buf(3 * value.size() + 1);
  if (VelkCgiURLEncode(value.c_str(), buf.data(), static_cast<int>(buf.size())) != 0)
    fuzz::Fail(kTarget, "encoding into a buffer of three times the length failed");
  return buf.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::Root();
  setenv("REQUEST_METHOD", "GET", 1);
  const std::string header(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string> table = Parse(root, header, true);
  if (table.empty()) return 0;

  std::string first, rest;
  for (const auto& [name, value] : table) {
    const std::string pair = name + "=" + Encode(value);
    if (name.find(' ') != std::string::npos) {
      if (!first.empty()) fuzz::Fail(kTarget, "two parsed names hold a blank");
      first = pair;
    } else {
      rest += (rest.empty() ? "" : "; ") + pair;
    }
  }
  const std::string rebuilt = first.empty() ? rest : rest.empty() ? first : first + "; " + rest;
  const std::map<std::string, std::string> again = Parse(root, rebuilt, false);
  if (again != table) fuzz::Fail(kTarget, "the parsed table written back parses differently");
  return 0;
}
