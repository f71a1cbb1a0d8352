// The request side's settings in the login settings file
// ("/usr/velk/etc/login.conf", key="value" lines).
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "cgi/cgi_internal.h"
#include "common/paths.h"
#include "common/platform_ptr.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace cgi {
namespace {

constexpr int kSettingSize = 64;

// A positive decimal text, or fallback.
long long Number(const std::string& text, long long fallback) {
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n <= 0) return fallback;
  return n;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::shared_ptr<VLIBC_SZHASH> ReadPairs(const std::string& conf) {
  VLIBC_SZHASH* pairs = VLIBCSzHashAlloc(16);
  if (pairs == nullptr) return nullptr;
  if (VLIBCFileGetPair(conf.c_str(), &pairs) < 0) {
    if (pairs != nullptr) VLIBCSzHashFree(pairs);
    return nullptr;
  }
  return std::shared_ptr<VLIBC_SZHASH>(pairs, PlatformFree<VLIBC_SZHASH, VLIBCSzHashFree>());
}

// Holds a plain pthread mutex for a scope. (std::mutex would link the C++
// runtime's error categories, whose destructors it registers while the
// library loads, in every process.)
class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace

std::shared_ptr<VLIBC_SZHASH> LoginPairs() {
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  static std::shared_ptr<VLIBC_SZHASH> kept;
  static struct stat keptStat {};
  const std::string conf = Fixed(path::kLoginConf);
  struct stat before {};
  // A file that is not there has no pairs; nothing to open.
  if (stat(conf.c_str(), &before) != 0) return errno == ENOENT ? nullptr : ReadPairs(conf);
  {
    Locked g(&lock);
    if (kept != nullptr && SameFile(before, keptStat)) return kept;
  }
  std::shared_ptr<VLIBC_SZHASH> pairs = ReadPairs(conf);
  struct stat after {};
  if (pairs != nullptr && stat(conf.c_str(), &after) == 0 && SameFile(before, after) &&
      after.st_mtim.tv_sec < time(nullptr) - 2 && after.st_ctim.tv_sec < time(nullptr) - 2) {
    Locked g(&lock);
    kept = pairs;
    keptStat = after;
  }
  return pairs;
}

std::string LoginSetting(const char* key) {
  char value[kSettingSize] = "";
  if (VLIBCFileGetKeyValue(Fixed(path::kLoginConf).c_str(), key, value, sizeof value, 0) <= 0)
    return std::string();
  return value;
}

long long LoginSettingNumber(const char* key, long long fallback) {
  return Number(LoginSetting(key), fallback);
}

void LoginSettingNumbers(const char* const* keys, const long long* fallbacks, long long* numbers,
                         int count) {
  // One pass over the file for all of them (LoginPairs). A file that is
  // not there sets none of them; any other failure (memory) has each read
  // alone, so that a limit set there is never lost to it.
  const std::shared_ptr<VLIBC_SZHASH> pairs = LoginPairs();
  if (pairs == nullptr &&
      !(access(Fixed(path::kLoginConf).c_str(), F_OK) != 0 && errno == ENOENT)) {
    for (int i = 0; i < count; ++i) numbers[i] = LoginSettingNumber(keys[i], fallbacks[i]);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const char* value = pairs != nullptr ? VLIBCSzHashGetValue(pairs.get(), keys[i]) : nullptr;
    // Cut as LoginSetting cuts.
    numbers[i] = Number(value != nullptr ? std::string(value).substr(0, kSettingSize - 1) : "",
                        fallbacks[i]);
  }
}

}  // namespace cgi
}  // namespace velk
