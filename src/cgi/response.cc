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

int PrintHTTPHeader(CgiContext* ctx) {
  if (ctx == nullptr) return 0;
  velk::ListPtr headers = ListNames(ctx->phHeader);
  if (headers == nullptr) return 0;
  for (int i = 0; i < headers->nItem; ++i) {
    const char* name = headers->pszItem[i];
    const char* value = VLIBCSzHashGetValue(ctx->phHeader, name);
    if (value == nullptr) continue;
    if (!IsOneLine(name, value)) {
      velk::LogError("%s(%d)Bad header line skipped", kSrc, __LINE__);
      continue;
    }
    printf("%s: %s\r\n", name, value);
  }
  headers.reset();

  if (ctx->phOutCookie != nullptr) {
    if (velk::ListPtr cookies = ListNames(ctx->phOutCookie)) {
      for (int i = 0; i < cookies->nItem; ++i) {
        const char* name = cookies->pszItem[i];
        const char* text = VLIBCSzHashGetValue(ctx->phOutCookie, name);
        if (text == nullptr) continue;
        if (!IsOneLine(name, text)) {
          velk::LogError("%s(%d)Bad header line skipped", kSrc, __LINE__);
          continue;
        }
        printf("Set-Cookie: %s=%s\r\n", name, text);
      }
    }
  }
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
