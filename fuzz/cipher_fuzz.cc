// Finding the encrypted field and checking the time stamp inside decrypted
// parameters. The time check is compared with a plain reading of the rule:
// "__cIpHeRtOkEn=" at the start of the line or after an "&", followed by a
// decimal time (strtoll) within 360 seconds of now.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "decrypt/decrypt_internal.h"

namespace {

const char* Find(const char* line, const char* name) {
  size_t n = strlen(name);
  for (const char* p = line; p != nullptr; p = strchr(p, '&')) {
    if (*p == '&') ++p;
    if (strncmp(p, name, n) == 0 && p[n] == '=') return p;
  }
  return nullptr;
}

int Expected(const char* line, long long now) {
  const char* f = Find(line, velk::decrypt::kTimeField);
  if (f == nullptr) return 0;
  const char* v = f + strlen(velk::decrypt::kTimeField) + 1;
  if (*v == '\0' || *v == '&') return 0;
  long long t = strtoll(v, nullptr, 10);
  long double d = static_cast<long double>(t) - static_cast<long double>(now);
  return d >= -velk::decrypt::kTimeWindowSec && d <= velk::decrypt::kTimeWindowSec ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(strlen(text.c_str()));
  // Inputs that spell "NOW" get the current time put in its place, so the
  // fuzzer reaches both sides of the window.
  for (size_t at; (at = text.find("NOW")) != std::string::npos;) {
    text.replace(at, 3, std::to_string(static_cast<long long>(time(nullptr))));
  }
  char* line = static_cast<char*>(malloc(text.size() + 1));
  memcpy(line, text.c_str(), text.size() + 1);

  for (const char* name : {velk::decrypt::kCipherField, velk::decrypt::kTimeField}) {
    const char* got = velk::decrypt::FindField(line, name);
    if (got != Find(line, name)) abort();
  }
  const char* cipher = Find(line, velk::decrypt::kCipherField);
  bool has = cipher != nullptr && cipher[strlen(velk::decrypt::kCipherField) + 1] != '\0' &&
             cipher[strlen(velk::decrypt::kCipherField) + 1] != '&';
  if (velk::decrypt::HasEncryptedField(line) != has) abort();

  long long before = static_cast<long long>(time(nullptr));
  int got = velk::decrypt::TokenTimeValid(line);
  long long after = static_cast<long long>(time(nullptr));
  if (got != Expected(line, before) && got != Expected(line, after)) abort();
  if (velk::decrypt::TokenTimeValid(nullptr) != 0) abort();
  free(line);
  return 0;
}
