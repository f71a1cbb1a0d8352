// UI string tables: sections of "texts/<lang>/strings" below the program's
// directory, loaded into the context's text hash, and their lookups.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "common/platform_ptr.h"
#include "info/info.h"
#include "lang/lang.h"
#include "lang/text_escape.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::lang {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kTextHashSize = 1024;
constexpr int kSetTextHashSize = 512;
constexpr int kSectionListSize = 512;
constexpr size_t kStringsPathSize = 64;
constexpr const char* kEncodePrefix = "ENCODE_KEY_";

using velk::ListPtr;

}  // namespace

int LoadSections(CgiContext* ctx, const char* first, va_list ap) {
  if (ctx == nullptr) return 0;
  ListPtr sections(VLIBCSzListAlloc(kSectionListSize));
  if (sections == nullptr) {
    LogError("%s(%d)VLIBCSzListAlloc failed, reason=%m", kSrc, __LINE__);
    return 0;
  }
  if (first != nullptr) {
    if (!velk::PushItem(&sections, first)) {
      LogError("%s(%d)VLIBCSzListPush failed, reason=%m", kSrc, __LINE__);
      return 0;
    }
    for (const char* name = va_arg(ap, const char*); name != nullptr && name[0] != '\0';
         name = va_arg(ap, const char*)) {
      if (VLIBCSzListFind(sections.get(), name) >= 0) continue;
      if (!velk::PushItem(&sections, name)) {
        LogError("%s(%d)VLIBCSzListPush failed, reason=%m", kSrc, __LINE__);
        return 0;
      }
    }
  }

  if (ctx->phText == nullptr && (ctx->phText = VLIBCSzHashAlloc(kTextHashSize)) == nullptr) {
    LogError("%s(%d)Failed to VLIBCSzHashAlloc, reason=%m", kSrc, __LINE__);
    return 0;
  }
  const char* lang = RequestLang(ctx);
  if (lang == nullptr) {
    LogError("%s(%d)Failed to VelkCgiGetLang, reason=%m", kSrc, __LINE__);
    return 0;
  }
  // The system settings are loaded here at the latest, so that "browserlang"
  // does not create a settings table the later lookups would take as loaded.
  if (ctx->phInfo == nullptr) info::LoadInfo(ctx);
  if (ctx->phInfo != nullptr) VLIBCSzHashSetValue(&ctx->phInfo, "browserlang", lang);

  if (ctx->szAppDir != nullptr) {
    char path[kStringsPathSize];
    snprintf(path, sizeof path, "%s/texts/%s/strings", ctx->szAppDir, lang);
    // A missing file or section adds nothing; a later section's key wins.
    for (int i = 0; i < sections->nItem; ++i)
      VLIBCFileGetSection(path, sections->pszItem[i], &ctx->phText);
  }
  VLIBCSzHashSetValue(&ctx->phText, "manager", info::GetInfo(ctx, "manager", ""));
  return 1;
}

namespace {

// LoadSections over the NULL-terminated list of names after first.
int LoadSectionList(CgiContext* ctx, const char* first, ...) {
  va_list ap;
  va_start(ap, first);
  int rc = LoadSections(ctx, first, ap);
  va_end(ap);
  return rc;
}

int LoadCommon(CgiContext* ctx) { return LoadSectionList(ctx, "common", nullptr); }

}  // namespace
}  // namespace velk::lang

namespace velk::lang {
namespace {

// "common" is loaded when there is no table at all. Once SetText or a load of other sections has
// created one, a missing key gives the default.
const char* GetText(CgiContext* ctx, const char* key, const char* defaultValue) {
  if (ctx == nullptr || key == nullptr) return defaultValue;
  if (ctx->phText == nullptr && LoadCommon(ctx) != 1) return defaultValue;
  const char* text = VLIBCSzHashGetValue(ctx->phText, key);
  return text != nullptr ? text : defaultValue;
}

// An empty text is accepted, an empty key is not.
int SetText(CgiContext* ctx, const char* key, const char* text) {
  if (ctx == nullptr || key == nullptr || key[0] == '\0' || text == nullptr) return 0;
  if (ctx->phText == nullptr && (ctx->phText = VLIBCSzHashAlloc(kSetTextHashSize)) == nullptr)
    return 0;
  return VLIBCSzHashSetValue(&ctx->phText, key, text) >= 0 ? 1 : 0;
}

const char* GetEncodeText(CgiContext* ctx, const char* key, const char* defaultValue) {
  if (ctx == nullptr || key == nullptr) return defaultValue;
  // The whole key names the cached copy: two long keys must never share one.
  std::string cache_key = std::string(kEncodePrefix) + key;
  if (ctx->phText == nullptr && LoadCommon(ctx) != 1) return defaultValue;
  if (const char* cached = VLIBCSzHashGetValue(ctx->phText, cache_key.c_str())) return cached;

  const char* text = VLIBCSzHashGetValue(ctx->phText, key);
  if (text == nullptr) return defaultValue;
  std::string escaped;
  if (!EscapeForScript(text, &escaped)) return defaultValue;
  // Escaping can add bytes but not remove or swap them, so equal length means an unchanged text
  // that needs no cached copy. "Don't" grows from 5 to 6 bytes and is cached.
  if (escaped.size() == strlen(text)) return text;
  if (SetText(ctx, cache_key.c_str(), escaped.c_str()) != 1) return defaultValue;
  // Read back from the table because the local string ends with this function, and the returned
  // pointer has to outlive it.
  return GetText(ctx, cache_key.c_str(), defaultValue);
}

}  // namespace
}  // namespace velk::lang

extern "C" {

// The arguments are taken outside the guard. edge: cannot throw
int VelkCgiLoadText(CgiContext* ctx, const char* section, ...) {
  va_list ap;
  va_start(ap, section);
  int rc = velk::Edge(0, __func__, [&] { return velk::lang::LoadSections(ctx, section, ap); });
  va_end(ap);
  return rc;
}

const char* VelkCgiGetText(CgiContext* ctx, const char* key, const char* defaultValue) {
  return velk::Edge(defaultValue, __func__,
                    [&] { return velk::lang::GetText(ctx, key, defaultValue); });
}

int VelkCgiSetText(CgiContext* ctx, const char* key, const char* text) {
  return velk::Edge(0, __func__, [&] { return velk::lang::SetText(ctx, key, text); });
}

const char* VelkCgiGetEncodeText(CgiContext* ctx, const char* key, const char* defaultValue) {
  return velk::Edge(defaultValue, __func__,
                    [&] { return velk::lang::GetEncodeText(ctx, key, defaultValue); });
}

}  // extern "C"
