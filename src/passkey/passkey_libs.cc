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

// For a libcrypto that this library loaded itself: the passkeys use a
// library context of their own (made without any configuration: the
// default provider's P-256, Ed25519, RSA and SHA-256 are all they need),
// never libcrypto's default one. So the system's openssl.cnf, which
// libcrypto would otherwise read for the default context on its first
// use (a third of a millisecond for every sign-in here), is not read, and
// the clean-up at exit, which only frees what the exit frees anyway, is
// not registered. Both are settings of the default context: where the
// program had loaded libcrypto before, it is the program's, and is left
// as it is.
bool BindOwnCrypto(void* lib, CryptoApi* a) {
  if (!BindCrypto(lib, a)) return false;
  a->OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  return true;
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

const CryptoApi* CryptoLib() {
  // Asked before the first load only: whether the program has libcrypto
  // of its own (RTLD_NOLOAD loads nothing).
  static const bool theirs = dlopen(VELKCGI_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_NOLOAD) != nullptr;
  return LoadOnce(VELKCGI_LIBCRYPTO_SONAME, theirs ? BindCrypto : BindOwnCrypto);
}

const CborApi* CborLib() { return LoadOnce(VELKCGI_LIBCBOR_SONAME, BindCbor); }

}  // namespace velk::passkey
