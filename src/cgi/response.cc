// The response header block (RFC 3875 section 6.2): header lines set on the
// context, the outgoing cookies, then the empty line that ends the block.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/platform_ptr.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kNameListSize = 256;

// Lists the names of hash; null (logged) when the list cannot be had.
velk::ListPtr ListNames(const VLIBC_SZHASH* hash) {
  velk::ListPtr names(VLIBCSzListAlloc(kNameListSize));
  if (names == nullptr) {
    velk::LogError("%s(%d)VLIBCSzListAlloc failed, reason=%s", kSrc, __LINE__, strerror(errno));
    return nullptr;
  }
  if (velk::EnumKeysInto(hash, &names) < 0 || names == nullptr) {
    velk::LogError("%s(%d)VLIBCSzHashEnumKey failed, reason=%s", kSrc, __LINE__, strerror(errno));
    return nullptr;
  }
  return names;
}

// A CR or LF inside a name or value would end the line and start one of
// whatever text follows it.
bool IsOneLine(const char* name, const char* value) {
  return !velk::cgi::HasLineBreak(name) && !velk::cgi::HasLineBreak(value);
}

}  // namespace

namespace velk {
namespace cgi {
namespace {

// Prints a line "<prefix><name><separator><value>" for each entry of hash;
// an entry that would break its line is skipped (logged). False when the
// names cannot be listed.
bool PrintLines(const VLIBC_SZHASH* hash, const char* prefix, const char* separator) {
  velk::ListPtr names = ListNames(hash);
  if (names == nullptr) return false;
  for (int i = 0; i < names->nItem; ++i) {
    const char* name = names->pszItem[i];
    const char* value = VLIBCSzHashGetValue(hash, name);
    if (value == nullptr) continue;
    if (!IsOneLine(name, value)) {
      velk::LogError("%s(%d)Bad header line skipped", kSrc, __LINE__);
      continue;
    }
    printf("%s%s%s%s\r\n", prefix, name, separator, value);
  }
  return true;
}

}  // namespace

int PrintHTTPHeader(CgiContext* ctx) {
  if (ctx == nullptr) return 0;
  if (!PrintLines(ctx->phHeader, "", ": ")) return 0;
  if (ctx->phOutCookie != nullptr) PrintLines(ctx->phOutCookie, "Set-Cookie: ", "=");
  fputs("\r\n", stdout);
  return 1;
}

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiPrintHTTPHeader(CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::PrintHTTPHeader(ctx); });
}

}  // extern "C"
