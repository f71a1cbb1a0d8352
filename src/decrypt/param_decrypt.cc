// Encrypted request parameters: the field "__cIpHeRtExT" of a parameter line
// carries, RSA-encrypted and base64-encoded, further parameters and a time
// stamp "__cIpHeRtOkEn" that limits how long a captured request can be
// replayed.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "decode/decode.h"
#include "decrypt/decrypt.h"
#include "decrypt/decrypt_internal.h"
#include "velkcgi.h"

namespace velk {
namespace decrypt {

const char* FindField(const char* line, const char* name) {
  if (line == nullptr || name == nullptr) return nullptr;
  std::string head = std::string(name) + "=";
  if (strncmp(line, head.c_str(), head.size()) == 0) return line;
  const char* p = strstr(line, ("&" + head).c_str());
  return p != nullptr ? p + 1 : nullptr;
}

bool HasEncryptedField(const char* line) {
  const char* f = FindField(line, kCipherField);
  if (f == nullptr) return false;
  const char* v = f + strlen(kCipherField) + 1;
  return *v != '\0' && *v != '&';
}

}  // namespace decrypt
}  // namespace velk

namespace {

constexpr const char* kSrc = "decryption";
using velk::decrypt::FindField;

}  // namespace

namespace velk {
namespace decrypt {

char* DetectAndDecryptParamLine(char* line) {
  char* field = FindField(line, velk::decrypt::kCipherField);
  if (field == nullptr) return line;
  char* value = field + strlen(velk::decrypt::kCipherField) + 1;
  char* end = strchr(value, '&');
  if (end == nullptr) end = value + strlen(value);
  if (end == value) return line;

  // The value is decoded and decrypted in buffers of its own. A cipher text
  // that cannot be decrypted drops the field exactly as a stale or missing
  // time stamp does: were the field left in place, whether it stays would
  // tell a client whether its forged block had a valid padding (an oracle
  // that recovers any captured block, one request at a time).
  std::string cipher(value, static_cast<size_t>(end - value));
  std::string plain(cipher.size() + 1, '\0');
  int plainLength = 0;
  size_t keep = 0;
  if (velk::decode::DecodeRequestValue(cipher.data()) != 0 ||
      velk::decrypt::RsaDecrypt(cipher.c_str(), static_cast<int>(strlen(cipher.c_str())),
                                plain.data(), &plainLength) != 1) {
    velk::LogError("%s:%d CGI Decrypt failed.", kSrc, __LINE__);
  } else {
    plain.resize(static_cast<size_t>(plainLength));
    if (strlen(plain.c_str()) == plain.size() && velk::decrypt::TokenTimeValid(plain.c_str()))
      keep = plain.size();
  }
  // The plain text is shorter than the field it replaces, so it fits.
  size_t rest = strlen(end) + 1;  // with the terminator
  memmove(field + keep, end, rest);
  memcpy(field, plain.data(), keep);
  return line;
}

int DecryptParam(char* text) {
  if (text == nullptr) return 0;
  // A failed decryption and a stale time stamp leave the same empty text,
  // so that neither the result nor the text tells them apart (see above).
  int plainLength = 0;
  if (velk::decrypt::RsaDecrypt(text, static_cast<int>(strlen(text)), text, &plainLength) != 1) {
    velk::LogError("%s:%d Param Decrypt failed.", kSrc, __LINE__);
    text[0] = '\0';
    return 0;
  }
  text[plainLength] = '\0';
  if (velk::decrypt::TokenTimeValid(text) == 1) return 1;
  text[0] = '\0';
  return 0;
}

}  // namespace decrypt
}  // namespace velk

int velk::decrypt::TokenTimeValid(const char* text) {
  const char* field = FindField(text, velk::decrypt::kTimeField);
  if (field == nullptr) return 0;
  const char* value = field + strlen(velk::decrypt::kTimeField) + 1;
  if (*value == '\0' || *value == '&') return 0;
  long long t = strtoll(value, nullptr, 10);
  long long now = static_cast<long long>(time(nullptr));
  // |now - t| <= 360, computed without overflow for any t.
  if (t > now) return t - now <= velk::decrypt::kTimeWindowSec ? 1 : 0;
  return t >= now - velk::decrypt::kTimeWindowSec ? 1 : 0;
}

extern "C" {

char* VelkCgiDetectAndDecryptParamLine(char* line) {
  return velk::Edge(line, __func__, [&] { return velk::decrypt::DetectAndDecryptParamLine(line); });
}

int VelkCgiDecryptParam(char* text) {
  return velk::Edge(0, __func__, [&] { return velk::decrypt::DecryptParam(text); });
}

}  // extern "C"
