// libcrypto and libcbor, loaded when a passkey is first handled: most CGI
// processes never see one, and a library linked against both would have
// every one of them load and relocate them at start-up (about half a
// millisecond per process).
#pragma once

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

// The functions of libcrypto the passkeys use, typed as their headers
// declare them.
#define VELK_PASSKEY_CRYPTO_FUNCTIONS(X) \
  X(OPENSSL_init_crypto)                 \
  X(OSSL_LIB_CTX_new)                    \
  X(EVP_PKEY_free)                       \
  X(OSSL_PARAM_BLD_to_param)             \
  X(OSSL_PARAM_BLD_new)                  \
  X(OSSL_PARAM_BLD_free)                 \
  X(OSSL_PARAM_BLD_push_utf8_string)     \
  X(OSSL_PARAM_BLD_push_octet_string)    \
  X(OSSL_PARAM_BLD_push_BN)              \
  X(OSSL_PARAM_free)                     \
  X(EVP_PKEY_CTX_new_from_name)          \
  X(EVP_PKEY_CTX_free)                   \
  X(EVP_PKEY_fromdata_init)              \
  X(EVP_PKEY_fromdata)                   \
  X(EVP_PKEY_new_raw_public_key_ex)      \
  X(BN_bin2bn)                           \
  X(BN_free)                             \
  X(i2d_PUBKEY)                          \
  X(d2i_PUBKEY_ex)                       \
  X(CRYPTO_free)                         \
  X(EVP_EncodeBlock)                     \
  X(EVP_DecodeBlock)                     \
  X(EVP_Q_digest)                        \
  X(EVP_PKEY_get_base_id)                \
  X(EVP_MD_CTX_new)                      \
  X(EVP_MD_CTX_free)                     \
  X(EVP_DigestVerifyInit_ex)             \
  X(EVP_DigestVerify)

// The functions of libcbor the passkeys use (and its table of empty
// stream callbacks, cbor_empty_callbacks, which is data).
#define VELK_PASSKEY_CBOR_FUNCTIONS(X) \
  X(cbor_stream_decode)                \
  X(cbor_load)                         \
  X(cbor_decref)                       \
  X(cbor_isa_bytestring)               \
  X(cbor_bytestring_is_definite)       \
  X(cbor_bytestring_handle)            \
  X(cbor_bytestring_length)            \
  X(cbor_isa_string)                   \
  X(cbor_string_is_definite)           \
  X(cbor_string_handle)                \
  X(cbor_string_length)                \
  X(cbor_isa_uint)                     \
  X(cbor_isa_negint)                   \
  X(cbor_get_int)                      \
  X(cbor_isa_map)                      \
  X(cbor_map_is_definite)              \
  X(cbor_map_handle)                   \
  X(cbor_map_size)

namespace velk::passkey {

#define VELK_PASSKEY_MEMBER(name) decltype(&::name) name;
struct CryptoApi {
  VELK_PASSKEY_CRYPTO_FUNCTIONS(VELK_PASSKEY_MEMBER)
};
struct CborApi {
  const struct cbor_callbacks* cbor_empty_callbacks;
  VELK_PASSKEY_CBOR_FUNCTIONS(VELK_PASSKEY_MEMBER)
};
#undef VELK_PASSKEY_MEMBER

// Each library, loaded on the first call ("libcrypto.so.3" and
// "libcbor.so.0.8": the names this build was linked against). nullptr,
// logged, when the library or one of its functions cannot be had; a later
// call tries again.
const CryptoApi* CryptoLib();
const CborApi* CborLib();

}  // namespace velk::passkey
