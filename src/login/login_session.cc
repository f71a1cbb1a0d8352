// Session creation: the identifier, the request token, the record, the
// access-time file and the token header.
#include <crypt.h>
#include <json-c/json.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cgi/cgi.h"
#include "common/log.h"
#include "common/raii.h"
#include "login/login_internal.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi/platform/velkplatform.h"

namespace {

constexpr const char* kSrc = "login";
constexpr const char* kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Random characters of an identifier and of a token: 24 of 64 symbols, at
// least 128 bits even after the replacements below.
constexpr size_t kRandomChars = 24;
constexpr const char* kSidReplace = ":/";
constexpr const char* kTokenReplace = "~!@#$%^&*(){}[]=:/,;?+'\"\\";

// The serial number joins the identifier, so only characters of the
// identifier alphabet are kept of it.
std::string SerialNumber() {
  char serial[36] = "";
  if (VLIBGetCustomSerialNumber(serial, sizeof serial) < 0 || serial[0] == '\0') {
    if (VLIBGetSerialNumber(serial, sizeof serial) < 0) serial[0] = '\0';
  }
  std::string out;
  for (const char* p = serial; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c) || c == '.') out.push_back(static_cast<char>(c));
  }
  return out;
}

bool NewIdentifier(const std::string& serial, char* sid, size_t size) {
  std::string random = velk::RandomCryptText(kRandomChars);
  if (random.empty()) return false;
  snprintf(sid, size, "%s%s", random.c_str(), serial.c_str());
  velk::ReplaceChars(sid, kSidReplace);
  return true;
}

}  // namespace

namespace velk {

std::string RandomCryptText(size_t n) {
  unsigned char bytes[64];
  if (n > sizeof bytes) return std::string();
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::string();
    got += static_cast<size_t>(r);
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(kCryptAlphabet[bytes[i] & 63]);
  explicit_bzero(bytes, sizeof bytes);
  return out;
}

}  // namespace velk

char* velk::CryptSeed(const char* key, long n) {
  srand(static_cast<unsigned int>(n));
  char salt[3] = {VLIBSystemTimeToSeed(n), VLIBSystemTimeToSeed(rand()), '\0'};
  // crypt() would keep its 32 KiB of state in the library's static data, a
  // mapping of its own in every process that loads the library; the state is
  // taken from the heap on the first call instead (and, as crypt()'s, is
  // overwritten by the next).
  static struct crypt_data* data = nullptr;
  if (data == nullptr) data = static_cast<struct crypt_data*>(calloc(1, sizeof *data));
  if (data == nullptr) return nullptr;
  return crypt_r(key, salt, data);
}

void velk::ReplaceChars(char* str, const char* set) {
  if (str == nullptr || set == nullptr) return;
  size_t from = 0;
  for (size_t i = 0; str[i] != '\0'; ++i) {
    if (strchr(set, str[i]) == nullptr) continue;
    str[i] = static_cast<char>('a' + (i - from) % 26);
    from = i + 1;
  }
}

int velk::AddSession(CgiContext* ctx, const char* user, char* sid, int size, int remember) {
  velk::JsonPtr record(json_object_new_object());
  std::optional<std::string> addr = velk::RemoteIP();
  if (ctx == nullptr || user == nullptr || sid == nullptr || size < 1 || !addr) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  if (!record) {
    velk::LogError("%s:%d create json_object fail!", kSrc, __LINE__);
    return 0;
  }
  setenv("USERNAME", user, 1);

  // The identifier is the session's only credential: it comes from the
  // kernel's random source, never from anything a client could know.
  std::string serial = SerialNumber();
  size_t sidSize = static_cast<size_t>(size) < velk::kMaxSidLen + 1 ? static_cast<size_t>(size)
                                                                    : velk::kMaxSidLen + 1;
  while (true) {
    if (!NewIdentifier(serial, sid, sidSize)) {
      velk::LogError("%s:%d getrandom failed, reason=%s", kSrc, __LINE__, strerror(errno));
      return 0;
    }
    json_object* existing = velk::session::Store(ctx).Find(sid);
    if (existing == nullptr) break;
    json_object_put(existing);
    sleep(1);
  }

  std::string token = velk::kNoToken;
  bool tokenOn = strcasecmp(cgi::GetRequestParam(ctx, "enable_velk_token", "no"), "yes") == 0;
  if (tokenOn) {
    token = velk::RandomCryptText(kRandomChars);
    if (token.empty()) {
      velk::LogError("%s:%d getrandom failed, reason=%s", kSrc, __LINE__, strerror(errno));
      return 0;
    }
    velk::ReplaceChars(&token[0], kTokenReplace);
  }
  cgi::SetTextOption(ctx, VELKCGI_OPT_VELKTOKEN, token.c_str());
  if (cgi::GetOption(ctx, VELKCGI_OPT_DURATION, nullptr) == nullptr) {
    cgi::SetNumberOption(ctx, VELKCGI_OPT_DURATION, remember == 1 ? 43200 : 0);
  }

  addr->resize(std::min(addr->size(), velk::kRecordedAddrLen));
  if (!velk::session::JsonRecordAdd(record.get(), addr->c_str(), user, sid, "1", nullptr,
                                    token.c_str())) {
    velk::LogError("%s:%d VelkCgiJsonRecordAdd Failed.", kSrc, __LINE__);
    return 0;
  }
  if (!velk::session::JsonRecordAddOptions(record.get(), ctx)) {
    velk::LogError("%s:%d VelkCgiJsonRecordAddOptions Failed.", kSrc, __LINE__);
    return 0;
  }
  const char* text = json_object_to_json_string(record.get());
  if (text == nullptr || strlen(text) > velk::kMaxRecordLen) {
    // Every scan reads records of at most this length; a longer line would
    // be read as garbage (or worse, as two lines).
    velk::LogError("%s:%d session record too long.", kSrc, __LINE__);
    return 0;
  }

  // Both the access-time file and the line are made under the store's
  // exclusive lock: a sweep, which drops lines without their file and files
  // without their line, then never sees a session half made.
  const velk::session::Store store(ctx);
  velk::session::StoreLock lock;
  if (store.Exclude(&lock) != 0) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return 0;
  }
  switch (store.AddSession(sid, text)) {
    case 1:
      break;
    case -1:
      velk::LogError("%s:%d VLIBCFileTouch Failed. errno=%d", kSrc, __LINE__, errno);
      return 0;
    default:
      velk::LogError("%s (%d) VLIBCFileAddLine Failed.", kSrc, __LINE__);
      return 0;
  }
  lock.reset();

  if (tokenOn && !cgi::SetHTTPHeader(ctx, "X-VELK-TOKEN", token.c_str())) {
    velk::LogError("%s (%d) VelkCgiSetHTTPHeader Failed.", kSrc, __LINE__);
    return 0;
  }
  return 1;
}
