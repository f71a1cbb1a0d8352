// The request side's settings in the login settings file
// ("/usr/velk/etc/login.conf", key="value" lines).
#include <cerrno>
#include <cstdlib>
#include <string>

#include "cgi/cgi_internal.h"
#include "common/paths.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace cgi {
namespace {

constexpr int kSettingSize = 64;

}  // namespace

std::string LoginSetting(const char* key) {
  char value[kSettingSize] = "";
  if (VLIBCFileGetKeyValue(Fixed(path::kLoginConf).c_str(), key, value, sizeof value, 0) <= 0)
    return std::string();
  return value;
}

long long LoginSettingNumber(const char* key, long long fallback) {
  std::string text = LoginSetting(key);
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n <= 0) return fallback;
  return n;
}

}  // namespace cgi
}  // namespace velk
