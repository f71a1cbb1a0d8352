// Language choice from the browser's Accept-Language header and the relay's
// language header: the result is NULL or a supported three-letter code,
// never text from the header that is no code.
//
// Input: "accept-language NUL relay-language".
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSupported = "enu,cht,chs,jpn,krn,ger,fre,ita,spn,ptb,ptg,rus,dan,nor,sve";

void Setup(const std::string& root) {
  static bool done = false;
  if (done) return;
  done = true;
  std::string conf = root + "/etc.defaults/velkinfo.conf";
  FILE* f = fopen(conf.c_str(), "w");
  if (f == nullptr) abort();
  fprintf(f, "[System]\nsupplang=\"%s\"\nlanguage=\"def\"\n", kSupported);
  fclose(f);
}

void CheckCode(const char* code, bool may_be_null) {
  if (code == nullptr) {
    if (!may_be_null) abort();
    return;
  }
  if (strlen(code) != 3) abort();
  for (int i = 0; i < 3; ++i)
    if (!isalpha(static_cast<unsigned char>(code[i]))) abort();
  if (strstr(kSupported, code) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::Root();
  Setup(root);
  auto [accept, relay] = fuzz::SplitAtNul(data, size);
  setenv("HTTP_ACCEPT_LANGUAGE", accept.c_str(), 1);
  CheckCode(VelkCgiSelectDefLang(), true);
  CheckCode(VelkCgiGetDefaultLang(), false);
  setenv("HTTP_X_VELK_RELAY_LANGUAGE", relay.c_str(), 1);
  unsetenv("USERNAME");
  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) == 1) CheckCode(VelkCgiGetLang(&ctx), false);
  VelkCgiFree(&ctx);
  unsetenv("HTTP_X_VELK_RELAY_LANGUAGE");
  return 0;
}
