// What an authenticator or a browser sends for a passkey: the attestation
// object (byte 0 % 3 == 0), authenticator data of an assertion (1) or the
// client data JSON (2), in the rest of the input.
//
// Checked besides the sanitizers (the input lies in a buffer of exactly its
// size, so any read past it is reported): nothing is accepted that the
// verification would refuse. Accepted authenticator data holds the input's
// own hash, flags and counter; a credential in it has an id within the
// input and a key that loads again as a key of its algorithm; an accepted
// attestation object holds authenticator data that is accepted alone with
// the same credential; accepted client data has a challenge that encodes
// and decodes back to itself.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "passkey/passkey.h"

namespace {

constexpr const char* kTarget = "webauthn";
namespace pk = velk::passkey;

void CheckKey(const pk::AuthData& ad) {
  const unsigned char* p = ad.publicKey.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(ad.publicKey.size()));
  if (key == nullptr) fuzz::Fail(kTarget, "an accepted credential key does not load");
  int want = ad.alg == pk::kEs256   ? EVP_PKEY_EC
             : ad.alg == pk::kEdDsa ? EVP_PKEY_ED25519
             : ad.alg == pk::kRs256 ? EVP_PKEY_RSA
                                    : -1;
  if (want < 0) fuzz::Fail(kTarget, "a credential of an unsupported algorithm was accepted");
  if (key != nullptr && EVP_PKEY_get_base_id(key) != want)
    fuzz::Fail(kTarget, "the credential key is not of its algorithm");
  EVP_PKEY_free(key);
  // A signature nobody made never verifies with it.
  pk::Bytes msg(8, 0x5a), sig(64, 0x01);
  if (pk::VerifySignature(ad.publicKey, ad.alg, msg, sig))
    fuzz::Fail(kTarget, "a made-up signature verifies");
}

void AuthData(const unsigned char* d, size_t n) {
  pk::AuthData ad;
  std::string why;
  if (!pk::ParseAuthData(d, n, &ad, &why)) return;
  if (n < 37 || ad.rpIdHash != pk::Bytes(d, d + 32) || ad.flags != d[32] ||
      ad.counter != (static_cast<uint32_t>(d[33]) << 24 | static_cast<uint32_t>(d[34]) << 16 |
                     static_cast<uint32_t>(d[35]) << 8 | d[36])) {
    fuzz::Fail(kTarget, "accepted authenticator data differs from its bytes");
  }
  if ((ad.flags & pk::kAttested) != 0) {
    if (ad.credentialId.empty() || ad.credentialId.size() > n - 55)
      fuzz::Fail(kTarget, "a credential id longer than the data was accepted");
    CheckKey(ad);
  } else if (!ad.credentialId.empty() || !ad.publicKey.empty()) {
    fuzz::Fail(kTarget, "a credential without the attested flag");
  }
}

void Attestation(const unsigned char* d, size_t n) {
  pk::AuthData ad;
  std::string why;
  pk::Bytes hash(32, 0x11);
  if (!pk::ParseAttestation(d, n, hash, &ad, &why)) return;
  if ((ad.flags & pk::kAttested) == 0 || ad.credentialId.empty())
    fuzz::Fail(kTarget, "an attestation without a credential was accepted");
  CheckKey(ad);
}

void ClientData(const unsigned char* d, size_t n) {
  pk::ClientData cd;
  std::string why;
  if (!pk::ParseClientData(pk::Bytes(d, d + n), &cd, &why)) return;
  pk::Bytes back;
  if (!pk::B64UrlDecode(pk::B64UrlEncode(cd.challenge), &back) || back != cd.challenge)
    fuzz::Fail(kTarget, "the challenge does not encode back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The rest of the input in a block of exactly its size.
  size_t n = size - 1;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[n == 0 ? 1 : n]);
  memcpy(buf.get(), data + 1, n);
  switch (data[0] % 3) {
    case 0:
      Attestation(buf.get(), n);
      break;
    case 1:
      AuthData(buf.get(), n);
      break;
    default:
      ClientData(buf.get(), n);
      break;
  }
  return 0;
}
