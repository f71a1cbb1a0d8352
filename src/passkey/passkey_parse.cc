// What an authenticator sends: authenticator data, the attestation object
// (CBOR, through libcbor), COSE keys (turned into OpenSSL keys), signatures
// and clientDataJSON (json-c).
#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/raii.h"
#include "passkey/passkey.h"
#include "passkey/passkey_libs.h"

namespace velk::passkey {

namespace {

// The loaded libraries; a passkey cannot be handled without them.
const CryptoApi& C() {
  // Throwing rather than returning null lets every caller use the result unchecked. A failure is
  // not remembered here, so the next call asks CryptoLib again.
  const CryptoApi* api = CryptoLib();
  if (api == nullptr) throw std::runtime_error("libcrypto cannot be loaded");
  return *api;
}
const CborApi& B() {
  const CborApi* api = CborLib();
  if (api == nullptr) throw std::runtime_error("libcbor cannot be loaded");
  return *api;
}

}  // namespace

// The passkeys' own libcrypto context, made on first use: libcrypto's
// default context sets itself up on first use too, but does not survive a
// failed allocation in that set-up (a lock it did not get is used later),
// while a context of one's own is made whole or not at all. Programs that
// verify no passkey pay nothing for it.
OSSL_LIB_CTX* Crypto() {
  // The static is initialised once per process. If C() throws during that, C++ leaves it
  // uninitialised and a later call tries again. The context is not freed here, since keys made in
  // it depend on it.
  static OSSL_LIB_CTX* ctx = C().OSSL_LIB_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  return ctx;
}

namespace {

// Far more than any attestation object or key: the browser's whole
// response is a form body.
constexpr size_t kMaxCbor = 64 * 1024;

// cbor_decref wants the address of the pointer, which here is the by-value parameter. Dropping the
// root's last reference releases the nested items too, so what ByInt and ByText return is valid
// only while the CborPtr owning the map lives.
struct CborFree {
  void operator()(cbor_item_t* i) const { B().cbor_decref(&i); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { C().EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// libcbor's loader allocates what a header declares (a map of 2^32
// pairs in five bytes) before it reads the items. So the headers are read
// first with its streaming decoder, and every declared array or map must
// fit in what is left of the input (at least one byte an item).
struct Room {
  // Bytes from the header about to be decoded to the end of the input, that header included.
  // Plausible sets it before each decode.
  size_t left = 0;
  // The callbacks return nothing, so this is how they tell the loop to stop.
  bool fits = true;
};

// Walks the headers without building any item. The walk covers all len bytes, not just the first
// item, so whatever follows that item must decode as CBOR too, even when Load is asked to allow
// trailing bytes.
bool Plausible(const unsigned char* data, size_t len) {
  // A copy, because the library's own table is const and shared; only the two callbacks for
  // declared counts are replaced.
  struct cbor_callbacks cb = *B().cbor_empty_callbacks;
  cb.array_start = [](void* ctx, size_t n) {
    auto* room = static_cast<Room*>(ctx);
    if (n > room->left) room->fits = false;
  };
  cb.map_start = [](void* ctx, size_t n) {
    auto* room = static_cast<Room*>(ctx);
    // A pair needs at least two bytes, a key and a value. With 20 bytes left, a header declaring
    // 1000 pairs is refused because 1000 > 10.
    if (n > room->left / 2) room->fits = false;
  };
  Room room;
  size_t at = 0;
  while (at < len && room.fits) {
    room.left = len - at;
    struct cbor_decoder_result r = B().cbor_stream_decode(data + at, len - at, &cb, &room);
    // An item cut off by the end of the input does not finish and is refused here. The test for
    // zero bytes read keeps the loop from standing still.
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0) return false;
    at += r.read;
  }
  return room.fits;
}

// A whole CBOR item of data (nothing after it); *used gets its length when
// trailing bytes are allowed.
CborPtr Load(const unsigned char* data, size_t len, size_t* used) {
  // The size and plausibility tests have to come before cbor_load, which allocates from the
  // declared counts.
  if (len > kMaxCbor || !Plausible(data, len)) return nullptr;
  struct cbor_load_result r {};
  CborPtr item(B().cbor_load(data, len, &r));
  if (!item || r.error.code != CBOR_ERR_NONE) return nullptr;
  if (used != nullptr) {
    *used = r.read;
  } else if (r.read != len) {
    // Without used, the item must fill the input exactly.
    return nullptr;
  }
  return item;
}

// Strings sent in chunks (indefinite length) are refused, as the handle and length describe one
// contiguous buffer only for a definite string. An empty string is accepted, so callers that need
// a size check it themselves.
bool DefiniteBytes(const cbor_item_t* i, Bytes* out) {
  if (!B().cbor_isa_bytestring(i) || !B().cbor_bytestring_is_definite(i)) return false;
  const unsigned char* h = B().cbor_bytestring_handle(i);
  out->assign(h, h + B().cbor_bytestring_length(i));
  return true;
}

bool DefiniteText(const cbor_item_t* i, std::string* out) {
  if (!B().cbor_isa_string(i) || !B().cbor_string_is_definite(i)) return false;
  out->assign(reinterpret_cast<const char*>(B().cbor_string_handle(i)), B().cbor_string_length(i));
  return true;
}

// A CBOR integer as a signed number; false when it is none or too large.
bool Int(const cbor_item_t* i, long long* out) {
  if (B().cbor_isa_uint(i)) {
    // The limit keeps the result within a 32-bit int, so CoseKey can narrow the algorithm number
    // without changing it.
    uint64_t v = B().cbor_get_int(i);
    if (v > 0x7fffffffULL) return false;
    *out = static_cast<long long>(v);
    return true;
  }
  if (B().cbor_isa_negint(i)) {
    // CBOR stores a negative number n as -1 - n, and cbor_get_int gives that stored value. For
    // example, 256 stands for -1 - 256 = -257, which is kRs256.
    uint64_t v = B().cbor_get_int(i);
    if (v > 0x7fffffffULL) return false;
    *out = -1 - static_cast<long long>(v);
    return true;
  }
  return false;
}

// The value under integer key k of a definite map, or nullptr.
const cbor_item_t* ByInt(const cbor_item_t* map, long long k) {
  // The map must already have passed DefiniteMap. Keys that Int refuses are skipped, and with
  // duplicate keys the first one wins. The returned item is borrowed from the map and must not be
  // released by the caller.
  struct cbor_pair* p = B().cbor_map_handle(map);
  for (size_t n = 0; n < B().cbor_map_size(map); ++n) {
    long long key = 0;
    if (Int(p[n].key, &key) && key == k) return p[n].value;
  }
  return nullptr;
}

// Works as ByInt does, including first match wins and a borrowed result; keys that are not
// definite text are skipped.
const cbor_item_t* ByText(const cbor_item_t* map, const char* k) {
  struct cbor_pair* p = B().cbor_map_handle(map);
  for (size_t n = 0; n < B().cbor_map_size(map); ++n) {
    std::string key;
    if (DefiniteText(p[n].key, &key) && key == k) return p[n].value;
  }
  return nullptr;
}

bool DefiniteMap(const cbor_item_t* i) {
  return B().cbor_isa_map(i) && B().cbor_map_is_definite(i);
}

// A key from OpenSSL parameters of type ("EC", "RSA").
PkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder refers to the caller's buffers and numbers until this call, so they must still be
  // alive here. The builder itself stays the caller's to free.
  OSSL_PARAM* params = C().OSSL_PARAM_BLD_to_param(bld);
  if (params == nullptr) return nullptr;
  EVP_PKEY_CTX* ctx = C().EVP_PKEY_CTX_new_from_name(Crypto(), type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || C().EVP_PKEY_fromdata_init(ctx) <= 0 ||
      C().EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    key = nullptr;
  }
  // The parameters are freed only after EVP_PKEY_fromdata has read them. Both frees are reached on
  // success and on failure, and a null context is accepted.
  C().EVP_PKEY_CTX_free(ctx);
  C().OSSL_PARAM_free(params);
  return PkeyPtr(key);
}

// The COSE key as an OpenSSL key: EC2 P-256 with ES256, OKP Ed25519 with
// EdDSA, RSA with RS256.
PkeyPtr CoseKey(const cbor_item_t* map, int* alg, std::string* why) {
  // Labels 1 and 3 hold the key type and algorithm; the negative labels mean different things for
  // each type. Each lookup is tested for nullptr before its value is read, because a missing label
  // gives no item to inspect.
  long long kty = 0, a = 0, crv = 0;
  if (!DefiniteMap(map) || ByInt(map, 1) == nullptr || !Int(ByInt(map, 1), &kty) ||
      ByInt(map, 3) == nullptr || !Int(ByInt(map, 3), &a)) {
    *why = "credential key is not a COSE key";
    return nullptr;
  }
  *alg = static_cast<int>(a);
  // Type and algorithm must match as a pair. An EC2 key that names RS256, say, matches none of the
  // branches and ends as an unsupported algorithm.
  if (kty == 2 && a == kEs256) {
    Bytes x, y;
    const cbor_item_t* c = ByInt(map, -1);
    if (c == nullptr || !Int(c, &crv) || crv != 1 || ByInt(map, -2) == nullptr ||
        ByInt(map, -3) == nullptr || !DefiniteBytes(ByInt(map, -2), &x) ||
        !DefiniteBytes(ByInt(map, -3), &y) || x.size() != 32 || y.size() != 32) {
      *why = "EC2 key is not a P-256 point";
      return nullptr;
    }
    // An uncompressed point is the byte 0x04, then x, then y: 1 + 32 + 32 = 65 bytes. The exact
    // size checks above keep the coordinates from shifting inside it.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = C().OSSL_PARAM_BLD_new();
    PkeyPtr key;
    if (bld != nullptr &&
        C().OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
        C().OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size())) {
      // Fails when the coordinates do not lie on the curve, which the length checks cannot tell.
      key = FromParams("EC", bld);
    }
    C().OSSL_PARAM_BLD_free(bld);
    if (!key) *why = "EC2 key is not a point of P-256";
    return key;
  }
  if (kty == 1 && a == kEdDsa) {
    Bytes x;
    const cbor_item_t* c = ByInt(map, -1);
    if (c == nullptr || !Int(c, &crv) || crv != 6 || ByInt(map, -2) == nullptr ||
        !DefiniteBytes(ByInt(map, -2), &x) || x.size() != 32) {
      *why = "OKP key is not an Ed25519 key";
      return nullptr;
    }
    PkeyPtr key(
        C().EVP_PKEY_new_raw_public_key_ex(Crypto(), "ED25519", nullptr, x.data(), x.size()));
    if (!key) *why = "Ed25519 is not available";
    return key;
  }
  if (kty == 3 && a == kRs256) {
    Bytes n, e;
    // The modulus is measured in bytes: 256 * 8 = 2048 bits and 1024 * 8 = 8192 bits. The exponent
    // may take up to 8 bytes; the common 65537 takes three.
    if (ByInt(map, -1) == nullptr || ByInt(map, -2) == nullptr ||
        !DefiniteBytes(ByInt(map, -1), &n) || !DefiniteBytes(ByInt(map, -2), &e) ||
        n.size() < 256 || n.size() > 1024 || e.empty() || e.size() > 8) {
      *why = "RSA key is not of 2048 to 8192 bits";
      return nullptr;
    }
    BIGNUM* bn = C().BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = C().BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = C().OSSL_PARAM_BLD_new();
    PkeyPtr key;
    if (bn != nullptr && be != nullptr && bld != nullptr &&
        C().OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
        C().OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be)) {
      key = FromParams("RSA", bld);
    }
    // The numbers are freed after the builder and after FromParams, which still needs them. All
    // three frees accept null, so a partly failed set-up is cleaned up by the same lines.
    C().OSSL_PARAM_BLD_free(bld);
    C().BN_free(bn);
    C().BN_free(be);
    if (!key) *why = "RSA key cannot be used";
    return key;
  }
  *why = "unsupported credential algorithm " + std::to_string(a);
  return nullptr;
}

// Returns the DER form that is kept as the credential's public key and that StoredKey reads back.
// An empty result means the encoding failed.
Bytes Spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = C().i2d_PUBKEY(key, &der);
  Bytes out;
  if (n > 0) out.assign(der, der + n);
  // i2d_PUBKEY allocated the buffer because der was null, so libcrypto's own free must release it.
  // It is called through the loaded table, with the file and line arguments that the OPENSSL_free
  // macro would add.
  C().CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
  return out;
}

// n may be at most 4, or the first bytes are shifted out. The bytes 01 02 give 1 * 256 + 2 = 258.
uint32_t BigEndian(const unsigned char* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string B64UrlEncode(const unsigned char* data, size_t len) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. Four input bytes
  // need 4 * 2 + 1 = 9 bytes; the call returns 8, and removing "==" leaves 6 characters.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n =
      C().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(len));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool B64UrlDecode(const std::string& text, Bytes* out) {
  std::string t = text;
  while (!t.empty() && t.back() == '=') t.pop_back();
  // One character left over carries only 6 bits, which cannot make a byte. The upper limit also
  // keeps the sizes within the int that EVP_DecodeBlock takes.
  if (t.size() % 4 == 1 || t.size() > (1u << 24)) return false;
  for (char& c : t) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!isalnum(static_cast<unsigned char>(c))) {
      // This refuses '+' and '/' of plain base64, an inner '=', and white space, some of which
      // EVP_DecodeBlock would otherwise accept.
      return false;
    }
  }
  size_t pad = (4 - t.size() % 4) % 4;
  t.append(pad, '=');
  out->assign(t.size() / 4 * 3 + 1, 0);
  int n = C().EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(t.data()),
                              static_cast<int>(t.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off again. "AQID_w" becomes
  // "AQID/w==", decodes to 6 bytes, and less 2 of padding leaves 01 02 03 ff.
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

Bytes Sha256(const unsigned char* data, size_t len) {
  Bytes out(32);
  size_t n = 0;
  // A failure gives an empty vector rather than 32 zero bytes, so it cannot pass for a hash.
  if (C().EVP_Q_digest(Crypto(), "SHA256", nullptr, data, len, out.data(), &n) != 1 || n != 32) {
    out.clear();
  }
  return out;
}

bool ParseAuthData(const unsigned char* data, size_t len, AuthData* out, std::string* why) {
  // 32 bytes of hash, 1 of flags and 4 of counter make 37. The fields of out are filled as parsing
  // goes, so after false they may be partly set and must not be used.
  if (len < 37) {
    *why = "authenticator data too short";
    return false;
  }
  out->rpIdHash.assign(data, data + 32);
  out->flags = data[32];
  out->counter = BigEndian(data + 33, 4);
  size_t at = 37;
  if ((out->flags & kAttested) != 0) {
    // 16 bytes of AAGUID and 2 of id length. As at never passes len, the subtraction cannot wrap.
    if (len - at < 18) {
      *why = "attested credential data too short";
      return false;
    }
    at += 16;  // AAGUID
    size_t idLen = BigEndian(data + at, 2);
    at += 2;
    if (idLen == 0 || idLen > 1023 || len - at < idLen) {
      *why = "credential id length out of range";
      return false;
    }
    out->credentialId.assign(data + at, data + at + idLen);
    at += idLen;
    size_t used = 0;
    // The key carries no length of its own, so the loader reports how many bytes it took. With a
    // 32-byte id the key starts at 37 + 18 + 32 = 87, and extensions may follow it.
    CborPtr cose = Load(data + at, len - at, &used);
    if (!cose) {
      *why = "credential key is not CBOR";
      return false;
    }
    at += used;
    PkeyPtr key = CoseKey(cose.get(), &out->alg, why);
    if (!key) return false;
    out->publicKey = Spki(key.get());
    if (out->publicKey.empty()) {
      *why = "credential key cannot be encoded";
      return false;
    }
  }
  if ((out->flags & kExtensions) != 0) {
    // The extensions must be one map reaching exactly to the end. Their content is checked for
    // form and then dropped.
    CborPtr ext = Load(data + at, len - at, nullptr);
    if (!ext || !DefiniteMap(ext.get())) {
      *why = "extensions are not a CBOR map";
      return false;
    }
    at = len;
  }
  if (at != len) {
    *why = "bytes after the authenticator data";
    return false;
  }
  return true;
}

bool ParseAttestation(const unsigned char* data, size_t len, const Bytes& clientDataHash,
                      AuthData* out, std::string* why) {
  // obj owns all the items looked up below and has to outlive their use.
  CborPtr obj = Load(data, len, nullptr);
  if (!obj || !DefiniteMap(obj.get())) {
    *why = "attestation object is not a CBOR map";
    return false;
  }
  std::string fmt;
  Bytes authData;
  const cbor_item_t* fmtItem = ByText(obj.get(), "fmt");
  const cbor_item_t* stmt = ByText(obj.get(), "attStmt");
  const cbor_item_t* adItem = ByText(obj.get(), "authData");
  if (fmtItem == nullptr || stmt == nullptr || adItem == nullptr || !DefiniteText(fmtItem, &fmt) ||
      !DefiniteMap(stmt) || !DefiniteBytes(adItem, &authData)) {
    *why = "attestation object lacks fmt, attStmt or authData";
    return false;
  }
  // The credential is parsed before the statement, as the self-attestation is checked with the key
  // found in it. So out is filled even when the statement is refused later, and counts only when
  // this function returns true.
  if (!ParseAuthData(authData.data(), authData.size(), out, why)) return false;
  if ((out->flags & kAttested) == 0) {
    *why = "no attested credential";
    return false;
  }
  if (fmt == "none") {
    if (B().cbor_map_size(stmt) != 0) {
      *why = "format none with a statement";
      return false;
    }
    return true;
  }
  if (fmt != "packed") {
    *why = "unsupported attestation format " + fmt;
    return false;
  }
  long long alg = 0;
  Bytes sig;
  const cbor_item_t* a = ByText(stmt, "alg");
  const cbor_item_t* s = ByText(stmt, "sig");
  if (a == nullptr || s == nullptr || !Int(a, &alg) || !DefiniteBytes(s, &sig)) {
    *why = "packed statement lacks alg or sig";
    return false;
  }
  // With either of these the signature would be by another key than the credential's, so checking
  // it with the new key would be wrong.
  if (ByText(stmt, "x5c") != nullptr || ByText(stmt, "ecdaaKeyId") != nullptr) {
    *why = "packed attestation with a certificate is not taken";
    return false;
  }
  if (alg != out->alg) {
    *why = "self-attestation algorithm is not the key's";
    return false;
  }
  // The signature covers the authenticator data exactly as received, so the raw bytes are used and
  // not the parsed fields.
  Bytes msg = authData;
  msg.insert(msg.end(), clientDataHash.begin(), clientDataHash.end());
  if (!VerifySignature(out->publicKey, out->alg, msg, sig)) {
    *why = "self-attestation signature does not verify";
    return false;
  }
  return true;
}

namespace {

// The start of the SubjectPublicKeyInfo that i2d_PUBKEY writes for a P-256
// point (uncompressed, 65 bytes follow) and for an Ed25519 key (32 bytes).
constexpr unsigned char kP256Spki[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr unsigned char kEd25519Spki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The exact total comes first, so memcmp does not read past a short key and exactly the expected
// number of key bytes follows the prefix.
bool Starts(const Bytes& b, const unsigned char* prefix, size_t n, size_t total) {
  return b.size() == total && memcmp(b.data(), prefix, n) == 0;
}

// A stored key (as Spki wrote it). The two kinds nearly every passkey
// has are made from their key bytes, as at registration: libcrypto's
// general decoder would first set up every decoder it has, which costs a
// sign-in process more than the check of the signature. Anything else
// (RSA) goes through the decoder, which checks it whole.
PkeyPtr StoredKey(const Bytes& spki) {
  // The prefix is 26 bytes, so only a key of 26 + 65 = 91 bytes is taken here.
  if (Starts(spki, kP256Spki, sizeof kP256Spki, sizeof kP256Spki + 65)) {
    OSSL_PARAM_BLD* bld = C().OSSL_PARAM_BLD_new();
    PkeyPtr key;
    if (bld != nullptr &&
        C().OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
        C().OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY,
                                             spki.data() + sizeof kP256Spki, 65)) {
      key = FromParams("EC", bld);  // the point is checked to be on the curve
    }
    C().OSSL_PARAM_BLD_free(bld);
    return key;
  }
  if (Starts(spki, kEd25519Spki, sizeof kEd25519Spki, sizeof kEd25519Spki + 32)) {
    return PkeyPtr(C().EVP_PKEY_new_raw_public_key_ex(Crypto(), "ED25519", nullptr,
                                                      spki.data() + sizeof kEd25519Spki, 32));
  }
  // d2i_PUBKEY_ex moves p past what it read, hence the copy. If p does not end at the end of the
  // buffer, bytes follow the key and it is refused.
  const unsigned char* p = spki.data();
  PkeyPtr key(C().d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(spki.size()), Crypto(), nullptr));
  if (!key || p != spki.data() + spki.size()) return nullptr;
  return key;
}

}  // namespace

bool VerifySignature(const Bytes& spki, int alg, const Bytes& msg, const Bytes& sig) {
  PkeyPtr key = StoredKey(spki);
  if (!key) return false;
  // Stays null for Ed25519, which does its own hashing and must be given no digest.
  const char* md = nullptr;
  switch (alg) {
    case kEs256:
      // The key's real type must fit the stored algorithm number, so a signature is not checked
      // under an algorithm meant for another kind of key.
      if (C().EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
      md = "SHA256";
      break;
    case kRs256:
      if (C().EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
      md = "SHA256";
      break;
    case kEdDsa:
      if (C().EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return false;
      break;
    default:
      return false;
  }
  EVP_MD_CTX* ctx = C().EVP_MD_CTX_new();
  bool ok =
      ctx != nullptr &&
      C().EVP_DigestVerifyInit_ex(ctx, nullptr, md, Crypto(), nullptr, key.get(), nullptr) == 1 &&
      C().EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  C().EVP_MD_CTX_free(ctx);
  return ok;
}

bool ParseClientData(const Bytes& json, ClientData* out, std::string* why) {
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) {
    *why = "out of memory";
    return false;
  }
  velk::JsonPtr obj(json_tokener_parse_ex(tok, reinterpret_cast<const char*>(json.data()),
                                          static_cast<int>(json.size())));
  // Input that ends too early leaves the tokener waiting for more, which is not success, and text
  // after the object leaves the end short of the size. Both must be read before the tokener is
  // freed.
  bool whole = json_tokener_get_error(tok) == json_tokener_success &&
               json_tokener_get_parse_end(tok) == json.size();
  json_tokener_free(tok);
  // These are borrowed from obj and are not released on their own.
  json_object *type = nullptr, *challenge = nullptr, *origin = nullptr, *cross = nullptr;
  if (!obj || !whole || !json_object_is_type(obj.get(), json_type_object) ||
      !json_object_object_get_ex(obj.get(), "type", &type) ||
      !json_object_object_get_ex(obj.get(), "challenge", &challenge) ||
      !json_object_object_get_ex(obj.get(), "origin", &origin) ||
      !json_object_is_type(type, json_type_string) ||
      !json_object_is_type(challenge, json_type_string) ||
      !json_object_is_type(origin, json_type_string)) {
    *why = "clientDataJSON is not a client data object";
    return false;
  }
  // The type, origin and challenge are only copied out; comparing them with what was expected is
  // left to the caller.
  out->type = json_object_get_string(type);
  out->origin = json_object_get_string(origin);
  if (!B64UrlDecode(json_object_get_string(challenge), &out->challenge)) {
    *why = "challenge is not base64url";
    return false;
  }
  // The member is optional: when it is absent or null, the result is false.
  out->crossOrigin =
      json_object_object_get_ex(obj.get(), "crossOrigin", &cross) && json_object_get_boolean(cross);
  return true;
}

}  // namespace velk::passkey
