// Request parameters: parsed from the query or the POST body into phParam,
// loaded on the first lookup.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgi/cgi_internal.h"
#include "cgi/param_line.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "decode/decode.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace cgi {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kParamHashSize = 512;

// Creates phParam when absent; false (and logged) when that fails.
bool EnsureParamHash(CgiContext* ctx) {
  if (ctx->phParam != nullptr) return true;
  ctx->phParam = VLIBCSzHashAlloc(kParamHashSize);
  if (ctx->phParam == nullptr) {
    LogError("%s(%d)Failed to VLIBCSzHashAlloc, reason=%m", kSrc, __LINE__);
    return false;
  }
  return true;
}

void StorePairs(CgiContext* ctx, char* line) {
  ForEachPair(line, [ctx](const char* name, const char* value) {
    VLIBCSzHashSetValue(&ctx->phParam, name, value);  // a pair that cannot be stored is lost
    return true;
  });
}

}  // namespace

char* TakePairs(char* from, char* end, bool final, bool plus_is_blank,
                const std::function<bool(const char* name, const char* value)>& visit) {
  // A value ends at the first "&" after its "=", so every pair whose "="
  // lies before the last "&" there is is complete.
  const char* complete_before = end;
  if (!final) {
    complete_before = static_cast<const char*>(memrchr(from, '&', static_cast<size_t>(end - from)));
    if (complete_before == nullptr) return from;
  }
  char* pos = from;
  while (pos < end) {
    auto* equals = static_cast<char*>(memchr(pos, '=', static_cast<size_t>(end - pos)));
    if (equals == nullptr) return final ? end : pos;  // a last field without "=" is dropped
    if (equals >= complete_before) return pos;
    *equals = '\0';
    char* value = equals + 1;
    int ignored;  // a broken escape is kept as its decoding left it
    // What is not decoded yet stays as it was.
    char* next = decode::DecodeSpan(value, end, plus_is_blank, true, &ignored);
    if (!visit(pos, value)) return next;
    pos = next;
  }
  return pos;
}

void ForEachPair(char* line,
                 const std::function<bool(const char* name, const char* value)>& visit) {
  const bool plus_is_blank = decode::RequestMethodKind() == decode::kMethodPost;
  TakePairs(line, line + strlen(line), true, plus_is_blank, visit);
}

}  // namespace cgi
}  // namespace velk

namespace velk {
namespace cgi {

namespace {

// A POST body into the table just made: its pairs stored as they arrive,
// so that the body is never held whole; when it fails, the table is made
// empty again and the referrer's query (if any) stored in its place, as
// from the whole line.
int LoadBodyIntoNewTable(CgiContext* ctx) {
  size_t stored = 0;
  char* fallback = nullptr;
  if (ReadBodyPairs(
          [ctx, &stored](const char* name, const char* value) {
            VLIBCSzHashSetValue(&ctx->phParam, name,
                                value);  // a pair that cannot be stored is lost
            ++stored;
          },
          &fallback))
    return 1;
  MallocPtr<char> owned(fallback);
  if (stored > 0) {
    VLIBCSzHashFree(ctx->phParam);
    ctx->phParam = nullptr;
    if (!EnsureParamHash(ctx)) return 0;
  }
  if (fallback == nullptr) return 0;
  StorePairs(ctx, fallback);
  return 1;
}

}  // namespace

int LoadCGIParam(CgiContext* ctx) {
  if (ctx == nullptr) return 0;
  const bool new_table = ctx->phParam == nullptr;
  if (!EnsureParamHash(ctx)) return 0;
  const char* method = getenv("REQUEST_METHOD");
  if (method == nullptr) return 0;
  const bool post = strcasecmp(method, "POST") == 0;
  if (post && new_table) return LoadBodyIntoNewTable(ctx);
  // Into a table that holds pairs already, the body is split only once it
  // is whole and accepted.
  char* line = post ? ReadBodyLine(BodyMode::kLoad) : GetGETParamLine(false);
  if (line == nullptr) return 0;
  MallocPtr<char> owned(line);
  StorePairs(ctx, line);
  return 1;
}

const char* GetCGIParam(CgiContext* ctx, const char* name, const char* defaultValue) {
  if (ctx == nullptr || name == nullptr) return defaultValue;
  // Only the first lookup reads the request: once phParam exists (set
  // parameters, a parsed line, even a failed load) it is never read again.
  if (ctx->phParam == nullptr && !LoadCGIParam(ctx)) return defaultValue;
  const char* value = VLIBCSzHashGetValue(ctx->phParam, name);
  return value != nullptr ? value : defaultValue;
}

int SetCGIParam(CgiContext* ctx, const char* name, const char* value) {
  if (ctx == nullptr || name == nullptr || *name == '\0') return 0;
  if (!EnsureParamHash(ctx)) return 0;
  return VLIBCSzHashSetValue(&ctx->phParam, name, value) < 0 ? 0 : 1;
}

int ParseCGIParam(CgiContext* ctx, char* line) {
  if (ctx == nullptr || line == nullptr) return 0;
  if (!EnsureParamHash(ctx)) return 0;
  StorePairs(ctx, line);
  return 1;
}

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiLoadCGIParam(CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::LoadCGIParam(ctx); });
}

const char* VelkCgiGetCGIParam(CgiContext* ctx, const char* name, const char* defaultValue) {
  return velk::Edge(defaultValue, __func__,
                    [&] { return velk::cgi::GetCGIParam(ctx, name, defaultValue); });
}

int VelkCgiSetCGIParam(CgiContext* ctx, const char* name, const char* value) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::SetCGIParam(ctx, name, value); });
}

int VelkCgiParseCGIParam(CgiContext* ctx, char* line) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::ParseCGIParam(ctx, line); });
}

}  // extern "C"
