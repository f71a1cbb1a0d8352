// A whole request's parameters: method, query string and body (with a
// CONTENT_LENGTH that may disagree with the body), loaded and looked up.
//
// Checked besides the sanitizers: every lookup of a loaded name gives its
// value; the loaded table, written back as a query string (each value
// percent-encoded), loads as a GET request to the same pairs unless it
// holds an encrypted field.
//
// Input: byte 0 picks the method, byte 1 how CONTENT_LENGTH relates to the
// body; the rest is "query NUL body".
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "decrypt/decrypt_internal.h"
#include "fuzz_support.h"
#include "velkcgi.h"

namespace {

constexpr const char* kTarget = "params";

std::string Encode(const std::string& value) {
  if (value.empty()) return "";
  std::vector<char> buf(3 * value.size() + 1);
  if (VelkCgiURLEncode(value.c_str(), buf.data(), static_cast<int>(buf.size())) != 0)
    fuzz::Fail(kTarget, "encoding into a buffer of three times the length failed");
  return buf.data();
}

}  // namespace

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
  std::map<std::string, std::string> table;
  fuzz::WithStdin(body, [&] {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) == 1) {
      VelkCgiGetCGIParam(&ctx, "a", nullptr);
      VelkCgiGetCGIParam(&ctx, "", nullptr);
      table = fuzz::Table(ctx.phParam);
      for (const auto& [name, value] : table) {
        const char* got = VelkCgiGetCGIParam(&ctx, name.c_str(), nullptr);
        if (got == nullptr || value != got)
          fuzz::Fail(kTarget, "lookup of '" + name + "' differs from the loaded table");
      }
      VelkCgiGetRequestParam(&ctx, "id", nullptr);
    }
    VelkCgiFree(&ctx);
  });
  if (table.empty()) return 0;

  std::string rebuilt;
  for (const auto& [name, value] : table)
    rebuilt += (rebuilt.empty() ? "" : "&") + name + "=" + Encode(value);
  // A written-back query that holds an encrypted field (one that was not
  // decrypted where it came from, such as the referrer's query read in place
  // of a failed body, or a name that only now spells the field) loads
  // differently by design: the field does not decrypt and is dropped.
  if (velk::decrypt::HasEncryptedField(rebuilt.c_str())) return 0;
  setenv("REQUEST_METHOD", "GET", 1);
  setenv("QUERY_STRING", rebuilt.c_str(), 1);
  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) != 1) fuzz::Fail(kTarget, "init failed");
  VelkCgiGetCGIParam(&ctx, "a", nullptr);
  const std::map<std::string, std::string> again = fuzz::Table(ctx.phParam);
  VelkCgiFree(&ctx);
  if (again != table) fuzz::Fail(kTarget, "the loaded table written back loads differently");
  return 0;
}
