// The language of the system's notification mails ("maillang").
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "lang/lang.h"
#include "lang/lang_code.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::lang {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kSupplangSize = 128;
constexpr int kUniqueSize = 32;
constexpr size_t kMailCodeMax = 63;
constexpr size_t kMailPathSize = 128;

// Holds the system configuration lock for writing while it lives; releases
// it only when it was taken.
class ConfigWriteLock {
 public:
  ConfigWriteLock() : taken_(VLIBCFileLock(VLIBC_FILE_LOCK_WRITE, 5) >= 0) {}
  ~ConfigWriteLock() {
    if (taken_) VLIBCFileUnlock(VLIBC_FILE_UNLOCK);
  }
  // A copy would release the same lock a second time from its own destructor.
  ConfigWriteLock(const ConfigWriteLock&) = delete;
  ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;

 private:
  bool taken_;
};

// "texts/<code>" must be a directory and "texts/<code>/mails" a regular file.
bool HasMailTexts(const char* app_dir, const std::string& code) {
  if (app_dir == nullptr) return false;
  char dir[kMailPathSize];
  char mails[kMailPathSize];
  snprintf(dir, sizeof dir, "%s/texts/%s", app_dir, code.c_str());
  snprintf(mails, sizeof mails, "%s/texts/%s/mails", app_dir, code.c_str());
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return stat(mails, &st) == 0 && S_ISREG(st.st_mode);
}

int SetMailLang(CgiContext* ctx, const char* lang) {
  if (ctx == nullptr || lang == nullptr) {
    LogError("%s(%d): bad parameter.", kSrc, __LINE__);
    return -1;
  }
  if (ctx->phInfo == nullptr) {
    LogError("%s(%d): pCgi->phInfo is null.", kSrc, __LINE__);
    return -1;
  }
  std::string defaults = Fixed(path::kVelkInfoDefaults);
  char unique[kUniqueSize] = {0};
  if (VLIBCFileGetKeyValue(defaults.c_str(), "unique", unique, sizeof unique, 0) <= 0) {
    LogError("%s(%d): get %s in %s failed.", kSrc, __LINE__, "unique", path::kVelkInfoDefaults);
    return -1;
  }
  unique[sizeof unique - 1] = '\0';

  ConfigWriteLock lock;
  std::string code;
  if (strcmp(lang, "def") == 0) {
    if (strstr(unique, "marobel") != nullptr) return 0;
    const char* browser = SelectBrowserLang();
    if (browser == nullptr) {
      LogError("%s(%d): get default language failed from VelkCgiSelectDefLang().", kSrc, __LINE__);
      return -1;
    }
    code = browser;
  } else {
    code.assign(lang, strnlen(lang, kMailCodeMax));
    std::string supplang;
    if (ReadSupportedLangs(kSupplangSize, &supplang) && !IsSupported(supplang, code.c_str()))
      code = supplang.substr(0, 3);
  }
  // The code names a directory below "texts" and is written to the system
  // configuration: only a three-letter code may go there.
  if (!IsLangCode(code.c_str())) {
    LogError("%s(%d): bad parameter.", kSrc, __LINE__);
    return -1;
  }

  const char* current = VLIBCSzHashGetValue(ctx->phInfo, "maillang");
  if (current != nullptr && code == current) return 0;
  if (!HasMailTexts(ctx->szAppDir, code)) return -1;

  std::string conf = Fixed(path::kVelkInfoConf);
  if (VLIBCFileSetKeyValue(conf.c_str(), "maillang", code.c_str(), "%s=\"%s\"\n") <= 0) return -1;
  return 1;
}

}  // namespace
}  // namespace velk::lang

extern "C" int VelkCgiSetMailLang(CgiContext* ctx, const char* lang) {
  return velk::Edge(-1, __func__, [&] { return velk::lang::SetMailLang(ctx, lang); });
}
