// Passkeys (WebAuthn credentials): the parsers and checks of what an
// authenticator sends, the single-use challenges and the user's stored
// credentials. The exported functions are in passkey.cc.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "velkcgi.h"

namespace velk::passkey {

using Bytes = std::vector<unsigned char>;

// Building JSON: a value that cannot be had is out of memory, which the C
// edge turns into the function's failure; what was already added to a
// parent is released with it, so nothing half made is ever written out.
inline json_object* Need(json_object* o) {
  if (o == nullptr) throw std::bad_alloc();
  return o;
}
inline json_object* Text(const std::string& s) { return Need(json_object_new_string(s.c_str())); }
inline json_object* Int(int64_t v) { return Need(json_object_new_int64(v)); }
inline json_object* Add(json_object* parent, const char* key, json_object* child) {
  if (json_object_object_add(parent, key, child) != 0) {
    json_object_put(child);
    throw std::bad_alloc();
  }
  return child;
}
inline json_object* Append(json_object* arr, json_object* child) {
  if (json_object_array_add(arr, child) != 0) {
    json_object_put(child);
    throw std::bad_alloc();
  }
  return child;
}

// COSE algorithm numbers this library verifies.
inline constexpr int kEs256 = -7;
inline constexpr int kEdDsa = -8;
inline constexpr int kRs256 = -257;

// Authenticator data flags.
inline constexpr unsigned kUserPresent = 0x01;
inline constexpr unsigned kUserVerified = 0x04;
inline constexpr unsigned kAttested = 0x40;
inline constexpr unsigned kExtensions = 0x80;

// base64url without padding, as WebAuthn uses it. Decode refuses anything
// outside the alphabet (padding '=' at the end is tolerated).
std::string B64UrlEncode(const unsigned char* data, size_t len);
inline std::string B64UrlEncode(const Bytes& b) { return B64UrlEncode(b.data(), b.size()); }
bool B64UrlDecode(const std::string& text, Bytes* out);
Bytes Sha256(const unsigned char* data, size_t len);

// The fixed part of authenticator data and, with the attested flag, the new
// credential.
struct AuthData {
  Bytes rpIdHash;  // 32 bytes
  unsigned flags = 0;
  uint32_t counter = 0;
  Bytes credentialId;  // attested data only
  Bytes publicKey;     // SubjectPublicKeyInfo (DER) of the COSE key
  int alg = 0;         // the COSE key's algorithm
};

// Parses authenticator data laid out as the standard has it: rpIdHash,
// flags, counter, then attested credential data (when flag 0x40: AAGUID,
// id length, id, COSE key) and extensions (when flag 0x80). Nothing may
// follow. false with *why on anything else (an unsupported key included).
bool ParseAuthData(const unsigned char* data, size_t len, AuthData* out, std::string* why);

// The attestation object (CBOR map of "fmt", "attStmt", "authData"):
// formats "none" and "packed" self-attestation (signature by the new key
// over authData || clientDataHash, "alg" the key's). The authenticator data
// must carry a credential.
bool ParseAttestation(const unsigned char* data, size_t len, const Bytes& clientDataHash,
                      AuthData* out, std::string* why);

// Verifies sig over msg with the key (SubjectPublicKeyInfo DER) of COSE
// algorithm alg: ES256 (DER signature), EdDSA (Ed25519), RS256.
bool VerifySignature(const Bytes& spki, int alg, const Bytes& msg, const Bytes& sig);

// The parsed clientDataJSON.
struct ClientData {
  std::string type;
  Bytes challenge;
  std::string origin;
  bool crossOrigin = false;
};
bool ParseClientData(const Bytes& json, ClientData* out, std::string* why);

// The relying-party settings of the login settings.
struct Settings {
  std::string rpId;                  // "passkey_rp_id"; empty: passkeys are off
  std::string rpName;                // "passkey_rp_name", default the rp id
  std::vector<std::string> origins;  // "passkey_origins", separated by spaces or commas
  bool passwordless = false;         // "passkey_passwordless" yes
  bool secondFactor = false;         // "passkey_second_factor" yes
  long challengeSeconds = 120;       // "passkey_challenge_seconds"
};
Settings ReadSettings();

// A stored credential.
struct Credential {
  Bytes id;
  Bytes publicKey;  // SubjectPublicKeyInfo DER
  int alg = 0;
  uint32_t counter = 0;
  std::string userHandle;  // base64url
  std::string name;
  long long created = 0;
  long long lastUsed = 0;
};
// The lock of a user's credentials (the platform's, across processes),
// held for the life of the object. Every change of them loads them, changes
// them and saves them while holding it, so that no change is made from a
// set that another has replaced meanwhile (a removed credential written
// back, a new one lost). Not held (logged) when it cannot be taken.
class CredentialsLock {
 public:
  explicit CredentialsLock(const char* user);
  ~CredentialsLock();
  CredentialsLock(const CredentialsLock&) = delete;
  CredentialsLock& operator=(const CredentialsLock&) = delete;
  bool held() const { return lock_ >= 0; }

 private:
  int lock_ = -1;
};
// The user's credentials through the platform; false when they cannot be
// read (no file is an empty list).
// A credential's last-used time and counter are the higher of the stored
// one and the one NoteUse noted.
bool LoadCredentials(const char* user, std::vector<Credential>* out);
// Replaces the user's credentials; with lossy (a new signature counter)
// a crash may bring the previous ones back, never a torn or empty file.
bool SaveCredentials(const char* user, const std::vector<Credential>& creds, bool lossy = false);
// Notes the sign-in of user's credential (its last-used time and counter)
// beside the credentials, unsynced: a crash may lose them, and nothing
// else. False (logged) when it could not.
bool NoteUse(const char* user, const Credential& cred);
// Forgets what was noted of a removed credential.
void ForgetUse(const char* user, const Credential& cred);
// The credentials as the JSON array VelkCgiPasskeyList gives.
std::string CredentialsJson(const std::vector<Credential>& creds);

// Single-use challenges. kind is "create" or "get"; bind is what the
// challenge is bound to (the session identifier, or the sign-in cookie);
// user the user it was made for ("" for any). Issue returns the challenge.
struct Challenge {
  std::string kind;
  std::string user;
  std::string handle;  // the user handle offered with a registration
  bool userVerification = false;
};
bool IssueChallenge(const std::string& kind, const std::string& bind, const std::string& user,
                    const std::string& handle, bool userVerification, long seconds,
                    Bytes* challenge);
// Takes the challenge (so that it cannot be used again) and checks that it
// is of kind, bound to bind and not expired. false otherwise.
bool TakeChallenge(const Bytes& challenge, const std::string& kind, const std::string& bind,
                   Challenge* out, std::string* why);

}  // namespace velk::passkey
