#include "passkey/passkey_libs.h"

#include <dlfcn.h>

#include "common/log.h"

#ifndef VELKCGI_LIBCRYPTO_SONAME
#define VELKCGI_LIBCRYPTO_SONAME "libcrypto.so.3"
#endif
#ifndef VELKCGI_LIBCBOR_SONAME
#define VELKCGI_LIBCBOR_SONAME "libcbor.so.0.8"
#endif

namespace velk::passkey {
namespace {

constexpr const char* kSrc = "velkcgi";

// Never closed: keys and contexts made by a library live as long as the
// process.
void* Open(const char* name) {
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    LogError("%s:%d passkeys are not available: %s", kSrc, __LINE__, why != nullptr ? why : name);
  }
  return lib;
}

template <typename Fn>
bool Bind(void* lib, const char* libName, const char* name, Fn* out) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    LogError("%s:%d passkeys are not available: %s has no %s", kSrc, __LINE__, libName, name);
    return false;
  }
  *out = reinterpret_cast<Fn>(sym);
  return true;
}

bool BindCrypto(void* lib, CryptoApi* a) {
  bool ok = true;
#define VELK_PASSKEY_BIND(name) ok = Bind(lib, VELKCGI_LIBCRYPTO_SONAME, #name, &a->name) && ok;
  VELK_PASSKEY_CRYPTO_FUNCTIONS(VELK_PASSKEY_BIND)
#undef VELK_PASSKEY_BIND
  return ok;
}

bool BindCbor(void* lib, CborApi* a) {
  bool ok = Bind(lib, VELKCGI_LIBCBOR_SONAME, "cbor_empty_callbacks", &a->cbor_empty_callbacks);
#define VELK_PASSKEY_BIND(name) ok = Bind(lib, VELKCGI_LIBCBOR_SONAME, #name, &a->name) && ok;
  VELK_PASSKEY_CBOR_FUNCTIONS(VELK_PASSKEY_BIND)
#undef VELK_PASSKEY_BIND
  return ok;
}

// The functions of the library soname, bound by bind once it loaded whole.
template <typename Api>
const Api* LoadOnce(const char* soname, bool (*bind)(void* lib, Api* api)) {
  static Api api;
  static bool loaded = false;
  if (loaded) return &api;
  void* lib = Open(soname);
  Api a{};
  if (lib == nullptr || !bind(lib, &a)) return nullptr;
  api = a;
  loaded = true;
  return &api;
}

}  // namespace

const CryptoApi* CryptoLib() { return LoadOnce(VELKCGI_LIBCRYPTO_SONAME, BindCrypto); }

const CborApi* CborLib() { return LoadOnce(VELKCGI_LIBCBOR_SONAME, BindCbor); }

}  // namespace velk::passkey
