// A software authenticator for the passkey tests: real keys from libcrypto
// (P-256 for ES256, Ed25519 for EdDSA), authenticator data laid out as
// WebAuthn has it, CBOR built with libcbor, and the browser's JSON around it.
#pragma once

#include <cbor.h>
#include <json-c/json.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "passkey/passkey.h"

namespace pktest {

using Bytes = std::vector<unsigned char>;
using velk::passkey::B64UrlEncode;

inline Bytes Sha(const std::string& s) {
  return velk::passkey::Sha256(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Takes over the caller's reference: the item and everything in it is released here, so it must
// not be used afterwards. The serialized bytes are copied out before libcbor's malloc'ed buffer is
// freed.
inline Bytes Cbor(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  size_t size = 0;
  size_t n = cbor_serialize_alloc(item, &buf, &size);
  Bytes out(buf, buf + n);
  free(buf);
  cbor_decref(&item);
  return out;
}

// cbor_move gives up the caller's reference without freeing, so after the add the map is the sole
// owner and releasing the map releases the tree. Pass freshly built items only, and no more pairs
// than the map was created for, since a definite map does not grow.
inline void Put(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
}

// A COSE integer key: 1, 3 (unsigned) or -1, -2, -3 (negative).
inline cbor_item_t* Key(int k) {
  // CBOR stores a negative n as -1 - n, so -1 is written as 0 and -3 as 2.
  return k >= 0 ? cbor_build_uint8(static_cast<uint8_t>(k))
                : cbor_build_negint8(static_cast<uint8_t>(-1 - k));
}

inline cbor_item_t* Alg(int alg) {
  // Sixteen bits because some COSE algorithm numbers do not fit in eight: RS256 is -257, stored as
  // 256.
  return alg >= 0 ? cbor_build_uint16(static_cast<uint16_t>(alg))
                  : cbor_build_negint16(static_cast<uint16_t>(-1 - alg));
}

// Owns its key pair, which the destructor frees, hence no copying. Attest reports the counter as
// it stands, while Assert raises it first.
struct Authenticator {
  EVP_PKEY* key = nullptr;
  int alg = velk::passkey::kEs256;
  int coseAlg = 0;  // what the COSE key claims (0: alg)
  Bytes id;
  uint32_t counter = 0;
  std::string handle;  // the user handle it keeps (base64url)

  explicit Authenticator(int a = velk::passkey::kEs256, unsigned char idByte = 1) : alg(a) {
    key = a == velk::passkey::kEdDsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    id.assign(32, idByte);
    // Mixes the algorithm into the id, so keys of different algorithms get different ids from the
    // same idByte. Two of the same algorithm need different idBytes, or their credential ids
    // collide.
    id[0] = static_cast<unsigned char>(a & 0xff);
  }
  ~Authenticator() { EVP_PKEY_free(key); }
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  Bytes CoseKey() const {
    // Five is the capacity. The Ed25519 branch adds four pairs, and libcbor writes the number
    // actually added.
    cbor_item_t* m = cbor_new_definite_map(5);
    // Only the claim changes; the key material below stays that of alg, which lets a test present
    // a key under an algorithm it does not have.
    int claimed = coseAlg != 0 ? coseAlg : alg;
    if (alg == velk::passkey::kEdDsa) {
      unsigned char raw[32];
      size_t n = sizeof raw;
      EVP_PKEY_get_raw_public_key(key, raw, &n);
      Put(m, Key(1), cbor_build_uint8(1));
      Put(m, Key(3), Alg(claimed));
      Put(m, Key(-1), cbor_build_uint8(6));
      Put(m, Key(-2), cbor_build_bytestring(raw, n));
    } else {
      // An uncompressed P-256 point: one format byte, then 32 bytes of X from offset 1 and 32 of Y
      // from offset 33.
      unsigned char pub[65];
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n);
      Put(m, Key(1), cbor_build_uint8(2));
      Put(m, Key(3), Alg(claimed));
      Put(m, Key(-1), cbor_build_uint8(1));
      Put(m, Key(-2), cbor_build_bytestring(pub + 1, 32));
      Put(m, Key(-3), cbor_build_bytestring(pub + 33, 32));
    }
    return Cbor(m);
  }

  // The fixed part is 37 bytes: a 32-byte hash, one flags byte and a 4-byte counter. The 0x40 bit
  // announces the credential data that follows, so default flags of 0x05 become 0x45 when
  // attested.
  Bytes AuthData(const std::string& rpId, unsigned flags, bool attested) const {
    Bytes out = Sha(rpId);
    out.push_back(static_cast<unsigned char>(flags | (attested ? 0x40 : 0)));
    // Big-endian, as WebAuthn requires: 42 goes out as 00 00 00 2a.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(counter >> s));
    if (attested) {
      out.insert(out.end(), 16, 0);  // AAGUID
      out.push_back(static_cast<unsigned char>(id.size() >> 8));
      out.push_back(static_cast<unsigned char>(id.size()));
      out.insert(out.end(), id.begin(), id.end());
      Bytes cose = CoseKey();
      out.insert(out.end(), cose.begin(), cose.end());
    }
    return out;
  }

  Bytes Sign(const Bytes& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing and OpenSSL wants a null digest for it.
    const EVP_MD* md = alg == velk::passkey::kEdDsa ? nullptr : EVP_sha256();
    size_t n = 0;
    Bytes sig;
    // The first EVP_DigestSign call only asks for the maximum size. An ECDSA signature in DER can
    // come out shorter, so the second call's length trims the buffer.
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, msg.data(), msg.size()) == 1) {
      sig.resize(n);
      if (EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()) == 1) sig.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

// The values are pasted in unescaped, so they must hold nothing JSON would escape. Callers build
// the text once, because the signature covers the hash of exactly the bytes sent.
inline std::string ClientData(const char* type, const Bytes& challenge, const std::string& origin) {
  return std::string("{\"type\":\"") + type + "\",\"challenge\":\"" + B64UrlEncode(challenge) +
         "\",\"origin\":\"" + origin + "\",\"crossOrigin\":false}";
}

inline std::string B64(const std::string& s) {
  return B64UrlEncode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// What may be changed of a ceremony, for the attacks.
struct Twist {
  std::string origin = "http://localhost:8080";
  std::string rpId = "localhost";
  // 0x01 is presence and 0x04 verification; a test drops one by passing the other alone.
  unsigned flags = 0x05;  // user present and verified
  std::string fmt = "none";
  const Authenticator* signer = nullptr;  // another key signs
  Bytes rawAttestation;                   // replaces the attestation object
  // The signature is still made over these bytes, so it matches them and a refusal has to come
  // from their content.
  Bytes rawAuthData;                      // replaces the authenticator data
  std::string handle;                     // the user handle sent (default the authenticator's)
  int stmtAlg = 0;                        // the packed statement's "alg" (0: the key's)
};

// navigator.credentials.create's answer, as toJSON() gives it.
inline std::string Attest(const Authenticator& a, const Bytes& challenge, const Twist& t = {}) {
  std::string cd = ClientData("webauthn.create", challenge, t.origin);
  Bytes authData = a.AuthData(t.rpId, t.flags, true);
  Bytes obj = t.rawAttestation;
  if (obj.empty()) {
    // Stays an empty map for every format but "packed".
    cbor_item_t* stmt = cbor_new_definite_map(2);
    if (t.fmt == "packed") {
      // The signed message is the authenticator data followed by the SHA-256 of the client data;
      // Assert signs the same layout.
      Bytes msg = authData;
      Bytes h = Sha(cd);
      msg.insert(msg.end(), h.begin(), h.end());
      Bytes sig = (t.signer != nullptr ? t.signer : &a)->Sign(msg);
      Put(stmt, cbor_build_string("alg"), Alg(t.stmtAlg != 0 ? t.stmtAlg : a.alg));
      Put(stmt, cbor_build_string("sig"), cbor_build_bytestring(sig.data(), sig.size()));
    }
    cbor_item_t* m = cbor_new_definite_map(3);
    Put(m, cbor_build_string("fmt"), cbor_build_string(t.fmt.c_str()));
    Put(m, cbor_build_string("attStmt"), stmt);
    Put(m, cbor_build_string("authData"), cbor_build_bytestring(authData.data(), authData.size()));
    obj = Cbor(m);
  }
  std::string id = B64UrlEncode(a.id);
  return "{\"id\":\"" + id + "\",\"rawId\":\"" + id +
         "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" + B64(cd) +
         "\",\"attestationObject\":\"" + B64UrlEncode(obj) + "\"}}";
}

// navigator.credentials.get's answer; the counter goes up first.
inline std::string Assert(Authenticator& a, const Bytes& challenge, const Twist& t = {}) {
  // To send a given counter, set it one lower beforehand: 41 sends 42, and the largest uint32_t
  // wraps to 0. It rises even when rawAuthData replaces the data that would carry it.
  a.counter++;
  std::string cd = ClientData("webauthn.get", challenge, t.origin);
  Bytes authData = t.rawAuthData.empty() ? a.AuthData(t.rpId, t.flags, false) : t.rawAuthData;
  Bytes msg = authData;
  Bytes h = Sha(cd);
  msg.insert(msg.end(), h.begin(), h.end());
  Bytes sig = (t.signer != nullptr ? t.signer : &a)->Sign(msg);
  std::string id = B64UrlEncode(a.id);
  std::string handle = t.handle.empty() ? a.handle : t.handle;
  return "{\"id\":\"" + id + "\",\"rawId\":\"" + id +
         "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" + B64(cd) +
         "\",\"authenticatorData\":\"" + B64UrlEncode(authData) + "\",\"signature\":\"" +
         B64UrlEncode(sig) + "\",\"userHandle\":\"" + handle + "\"}}";
}

}  // namespace pktest
