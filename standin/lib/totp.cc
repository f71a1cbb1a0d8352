// One-time passwords: TOTP (RFC 6238) over HMAC-SHA1 (RFC 4226), 30-second
// steps from the Unix epoch, 6 digits, one step of clock skew accepted.
// A code is good once: a code whose step is not later than the last one
// accepted for the user is refused (RFC 6238, section 5.2), so a code seen
// on its way cannot be used again within its step or the skew.
//
// The secret of a user lives in "/usr/velk/etc/private/otp/USER" (below the
// stand-in's root): its first line is the shared key in base32 (RFC 4648,
// section 6; upper or lower case, blanks and "=" padding ignored), as an
// authenticator application is given it. No file: the user has no one-time
// password. A user name that cannot be a file name ("", one with "/") or
// that names a hidden file (".", "..", ".used") has no secret path.
//
// The last accepted step of every user lives beside the secrets, in
// "/usr/velk/etc/private/otp/.used" (the directory the CGI programs' user
// must own anyway, to read the secrets), one "STEP USER" line each,
// owner-only (0600) and replaced whole through a synced temporary file and a
// rename; the check and the update hold an exclusive lock on the secret
// directory, so two logins with one code cannot both pass.
//
// HMAC-SHA1 comes from OpenSSL's libcrypto, loaded on the first check only:
// every CGI process loads this library, few of them check a one-time
// password, and loading libcrypto costs a CGI process more than the rest of
// its request.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "autoblock.h"
#include "rewrite.h"
#include "standin_root.h"
#include "velk_login.h"
#include "vlibc.h"

namespace {

constexpr const char* kSecretDir = "/usr/velk/etc/private/otp/";
constexpr const char* kUsedSteps = "/usr/velk/etc/private/otp/.used";
constexpr long long kStep = 30;
constexpr int kDigits = 6;

bool Base32Decode(const std::string& text, std::vector<unsigned char>* out) {
  unsigned int buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else if (c == ' ' || c == '\t' || c == '=' || c == '\r' || c == '\n')
      continue;
    else
      return false;
    buffer = (buffer << 5) | static_cast<unsigned int>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  return !out->empty();
}

// HMAC(3) of OpenSSL 3, called through the loaded library.
using HmacFn = unsigned char* (*)(const void* md, const void* key, int keyLen,
                                  const unsigned char* data, size_t dataLen, unsigned char* out,
                                  unsigned int* outLen);
using Sha1Fn = const void* (*)();

bool HmacSha1(const unsigned char* key, int keyLen, const unsigned char* msg, size_t msgLen,
              unsigned char* mac, unsigned int* macLen) {
  static HmacFn hmac = nullptr;
  static Sha1Fn sha1 = nullptr;
  if (hmac == nullptr || sha1 == nullptr) {
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    hmac = reinterpret_cast<HmacFn>(dlsym(lib, "HMAC"));
    sha1 = reinterpret_cast<Sha1Fn>(dlsym(lib, "EVP_sha1"));
    if (hmac == nullptr || sha1 == nullptr) return false;
  }
  return hmac(sha1(), key, keyLen, msg, msgLen, mac, macLen) != nullptr;
}

void Wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

bool SameInConstantTime(const char* a, const char* b, size_t n) {
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An exclusive lock on the secret directory for the life of the object.
class SecretDirLock {
 public:
  SecretDirLock() {
    fd_ = open(standin::Path(kSecretDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      close(fd_);
      fd_ = -1;
    }
  }
  ~SecretDirLock() {
    if (fd_ >= 0) close(fd_);
  }
  SecretDirLock(const SecretDirLock&) = delete;
  SecretDirLock& operator=(const SecretDirLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes step as the user's newest accepted one: false when it is not later
// than the step last accepted for the user, or when that cannot be known or
// recorded (errno or the error state set). A user name with a control
// character could forge a line of the file and is refused.
bool AcceptStep(const char* name, long long step) {
  for (const char* p = name; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
      VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
      return false;
    }
  }
  SecretDirLock lock;
  if (!lock.ok()) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return false;
  }
  std::string path = standin::Path(kUsedSteps);
  std::vector<std::string> lines;
  if (!standin::ReadLines(path, &lines)) {
    if (errno != ENOENT) {
      VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
      return false;
    }
    lines.clear();
  }
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(space + 1, std::string::npos, name) != 0) {
      kept.push_back(line);
      continue;
    }
    char* end = nullptr;
    long long last = strtoll(line.c_str(), &end, 10);
    if (end != line.c_str() + space || step <= last) return false;
  }
  kept.push_back(std::to_string(step) + " " + name);
  if (!standin::ReplaceLines(path, kept, 0600, true)) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return false;
  }
  return true;
}

}  // namespace

// The HOTP value (RFC 4226, section 5.3) of key at counter, in digits
// decimal digits; exposed to the stand-in's tests.
extern "C" __attribute__((visibility("default"))) int StandinHotp(const unsigned char* key,
                                                                  int keyLen,
                                                                  unsigned long long counter,
                                                                  int digits, char* out,
                                                                  int outSize) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[64];  // EVP_MAX_MD_SIZE
  unsigned int macLen = 0;
  if (!HmacSha1(key, keyLen, msg, sizeof msg, mac, &macLen) || macLen < 20) return -1;
  int offset = mac[macLen - 1] & 0x0F;
  unsigned long bin = (static_cast<unsigned long>(mac[offset] & 0x7F) << 24) |
                      (static_cast<unsigned long>(mac[offset + 1]) << 16) |
                      (static_cast<unsigned long>(mac[offset + 2]) << 8) | mac[offset + 3];
  unsigned long mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  if (snprintf(out, static_cast<size_t>(outSize), "%0*lu", digits, bin % mod) != digits) return -1;
  return 0;
}

extern "C" {

int VELKGetSecretPathByUser(const char* name, char* buf, int size) {
  if (name == nullptr || buf == nullptr || *name == '\0' || *name == '.' ||
      strchr(name, '/') != nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::string path = standin::Path(kSecretDir) + name;
  if (size < 1 || path.size() >= static_cast<size_t>(size)) {
    VLIBCErrSetEx(VLIBC_ERR_BUFFER_TOO_SMALL, __FILE__, __LINE__);
    return -1;
  }
  memcpy(buf, path.c_str(), path.size() + 1);
  return 0;
}

int VELKGoogleAuthByName(const char* name, const char* code) {
  char path[4096];
  if (code == nullptr || VELKGetSecretPathByUser(name, path, sizeof path) < 0) return -1;
  if (strlen(code) != kDigits || strspn(code, "0123456789") != kDigits) return 1;
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  char line[512] = "";
  bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  std::vector<unsigned char> key;
  if (!read || !Base32Decode(line, &key)) {
    Wipe(line, sizeof line);
    VLIBCErrSetEx(VLIBC_ERR_FORMAT, __FILE__, __LINE__);
    return -1;
  }
  Wipe(line, sizeof line);
  long long t = standin::Now() / kStep;
  long long matched = -1;  // the latest step whose code this is
  for (long long c = t - 1; c <= t + 1; ++c) {
    char want[16];
    if (c < 0 || StandinHotp(key.data(), static_cast<int>(key.size()),
                             static_cast<unsigned long long>(c), kDigits, want, sizeof want) != 0) {
      continue;
    }
    if (SameInConstantTime(want, code, kDigits)) matched = c;
  }
  Wipe(key.data(), key.size());
  if (matched < 0) return 1;
  return AcceptStep(name, matched) ? 0 : 1;
}

}  // extern "C"
