// Passkeys: registration for a signed-in user, sign-in (as the second
// factor after the password, or without a password) that ends in the
// session a login makes, and the management of a user's credentials.
#include "passkey/passkey.h"

#include <json-c/json.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "cgi/addr_internal.h"
#include "cgi/cgi.h"
#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "login/login_internal.h"
#include "velkcgi/platform/velkplatform.h"

namespace velk::passkey {
namespace {

constexpr const char* kSrc = "passkey";
constexpr const char* kSignInCookie = "passkey_signin";
constexpr size_t kMaxCredentials = 32;
constexpr size_t kMaxName = 64;

// Hands a JSON text to the caller as malloc'd memory.
int Give(json_object* o, char** out) {
  const char* t = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  *out = t != nullptr ? strdup(t) : nullptr;
  return *out != nullptr ? VELKCGI_PASSKEY_OK : VELKCGI_PASSKEY_ERROR;
}

const char* Member(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v) ||
      !json_object_is_type(v, json_type_string)) {
    return nullptr;
  }
  return json_object_get_string(v);
}

// A member of the browser's response, base64url-decoded.
bool Field(json_object* resp, const char* key, Bytes* out) {
  const char* v = Member(resp, key);
  return v != nullptr && B64UrlDecode(v, out);
}

bool Allowed(const Settings& s, const std::string& origin) {
  for (const std::string& o : s.origins) {
    if (o == origin) return true;
  }
  return false;
}

// What every ceremony checks of clientDataJSON.
bool CheckClientData(const Settings& s, const Bytes& raw, const char* type, ClientData* cd,
                     std::string* why) {
  if (!ParseClientData(raw, cd, why)) return false;
  if (cd->type != type) {
    *why = "client data of type " + cd->type;
    return false;
  }
  if (!Allowed(s, cd->origin)) {
    *why = "origin " + cd->origin + " is not allowed";
    return false;
  }
  if (cd->crossOrigin) {
    *why = "cross-origin request";
    return false;
  }
  return true;
}

bool SameRp(const Settings& s, const AuthData& ad) {
  Bytes want = Sha256(reinterpret_cast<const unsigned char*>(s.rpId.data()), s.rpId.size());
  return !want.empty() && want == ad.rpIdHash;
}

std::string NewHandle() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return std::string();
  return B64UrlEncode(b, sizeof b);
}

bool Configured(const Settings& s) {
  if (s.rpId.empty() || s.origins.empty()) {
    LogError("%s:%d passkeys are not configured (passkey_rp_id, passkey_origins).", kSrc, __LINE__);
    return false;
  }
  return true;
}

void AddDescriptors(json_object* o, const char* key, const std::vector<Credential>& creds) {
  json_object* arr = Add(o, key, Need(json_object_new_array()));
  for (const Credential& c : creds) {
    json_object* d = Append(arr, Need(json_object_new_object()));
    Add(d, "type", Text("public-key"));
    Add(d, "id", Text(B64UrlEncode(c.id)));
  }
}

// The caller may manage user's credentials: their own, or as administrator
// anybody's.
bool MayManage(const char* caller, const char* user) {
  if (strcmp(caller, user) == 0) return true;
  return VLIBGroupIsAdminGroupMem(caller, 1) == 1;
}

// The verified assertion: the user it signs in and which of their
// credentials, with the new counter.
struct Verified {
  std::string user;
  std::vector<Credential> creds;
  size_t index = 0;
  uint32_t counter = 0;
};

// Checks an assertion (the browser's response to the sign-in options):
// -2 with *why when it does not prove the user, -4 on a system error.
int VerifyAssertion(CgiContext* ctx, const Settings& s, const char* wantUser, bool passwordless,
                    const char* response, Verified* v, std::string* why) {
  JsonPtr top(json_tokener_parse(response));
  json_object* resp = nullptr;
  Bytes rawId, clientData, authData, sig, handle;
  if (!top || !json_object_is_type(top.get(), json_type_object) ||
      !json_object_object_get_ex(top.get(), "response", &resp) ||
      !json_object_is_type(resp, json_type_object) || !Field(top.get(), "rawId", &rawId) ||
      !Field(resp, "clientDataJSON", &clientData) || !Field(resp, "authenticatorData", &authData) ||
      !Field(resp, "signature", &sig)) {
    *why = "response is not an assertion";
    return VELKCGI_PASSKEY_REFUSED;
  }
  const char* handleText = Member(resp, "userHandle");
  if (handleText != nullptr && *handleText != '\0' && !B64UrlDecode(handleText, &handle)) {
    *why = "user handle is not base64url";
    return VELKCGI_PASSKEY_REFUSED;
  }
  ClientData cd;
  if (!CheckClientData(s, clientData, "webauthn.get", &cd, why)) return VELKCGI_PASSKEY_REFUSED;
  Challenge ch;
  // The cookies may not be loaded yet even where their table is there: a
  // lookup of a request value keeps the query's value in it.
  const char* bind = cgi::GetInCookies(ctx, kSignInCookie, nullptr);
  if (bind == nullptr) {
    cgi::LoadInCookies(ctx);
    bind = cgi::GetInCookies(ctx, kSignInCookie, "");
  }
  if (*bind == '\0' || !TakeChallenge(cd.challenge, "get", bind, &ch, why)) {
    if (*bind == '\0') *why = "no sign-in cookie";
    return VELKCGI_PASSKEY_REFUSED;
  }
  // Whose credential: the user named, who must be the one the challenge was
  // made for (when it was made for one), or the owner of the user handle.
  if (wantUser != nullptr && *wantUser != '\0') {
    v->user = wantUser;
  } else {
    v->user = ch.user;
  }
  if (!ch.user.empty() && ch.user != v->user) {
    *why = "challenge made for another user";
    return VELKCGI_PASSKEY_REFUSED;
  }
  if (v->user.empty()) {
    if (handle.empty()) {
      *why = "no user and no user handle";
      return VELKCGI_PASSKEY_REFUSED;
    }
    char owner[256];
    int r = VELKPasskeyFindHandle(B64UrlEncode(handle).c_str(), owner, sizeof owner);
    if (r < 0) {
      LogError("%s:%d VELKPasskeyFindHandle failed. [0x%04X %s:%d]", kSrc, __LINE__, VLIBCErrGet(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
      return VELKCGI_PASSKEY_ERROR;
    }
    if (r != 0) {
      *why = "unknown user handle";
      return VELKCGI_PASSKEY_REFUSED;
    }
    v->user = owner;
  }
  if (!LoadCredentials(v->user.c_str(), &v->creds)) return VELKCGI_PASSKEY_ERROR;
  bool found = false;
  for (size_t i = 0; i < v->creds.size() && !found; ++i) {
    if (v->creds[i].id == rawId) {
      v->index = i;
      found = true;
    }
  }
  if (!found) {
    *why = "credential is not one of " + v->user + "'s";
    return VELKCGI_PASSKEY_REFUSED;
  }
  const Credential& cred = v->creds[v->index];
  if (!handle.empty() && B64UrlEncode(handle) != cred.userHandle) {
    *why = "user handle is not the credential's";
    return VELKCGI_PASSKEY_REFUSED;
  }
  AuthData ad;
  if (!ParseAuthData(authData.data(), authData.size(), &ad, why)) return VELKCGI_PASSKEY_REFUSED;
  if (!SameRp(s, ad)) {
    *why = "authenticator data of another relying party";
    return VELKCGI_PASSKEY_REFUSED;
  }
  if ((ad.flags & kUserPresent) == 0) {
    *why = "user not present";
    return VELKCGI_PASSKEY_REFUSED;
  }
  if ((passwordless || ch.userVerification) && (ad.flags & kUserVerified) == 0) {
    *why = "user not verified";
    return VELKCGI_PASSKEY_REFUSED;
  }
  Bytes msg = authData;
  Bytes cdHash = Sha256(clientData.data(), clientData.size());
  msg.insert(msg.end(), cdHash.begin(), cdHash.end());
  if (!VerifySignature(cred.publicKey, cred.alg, msg, sig)) {
    *why = "signature does not verify";
    return VELKCGI_PASSKEY_REFUSED;
  }
  // A counter that does not go up means that two authenticators hold this
  // key: the stored one is not used again before its owner looks into it.
  if ((ad.counter != 0 || cred.counter != 0) && ad.counter <= cred.counter) {
    LogError(
        "%s:%d signature counter of a passkey of %s went from %u to %u: possibly a cloned "
        "authenticator; refused.",
        kSrc, __LINE__, v->user.c_str(), cred.counter, ad.counter);
    *why = "signature counter did not increase";
    return VELKCGI_PASSKEY_REFUSED;
  }
  v->counter = ad.counter;
  return VELKCGI_PASSKEY_OK;
}

// Writes a sign-in's counter and time into the credentials where they could
// not be noted beside them: under the credentials' lock and into the set as
// it is now, not the one the sign-in verified against (a removal or
// registration since would be undone). VELKCGI_PASSKEY_OK, NOT_FOUND when
// the credential was removed meanwhile, ERROR.
int SaveUse(const char* user, const Credential& used) {
  CredentialsLock lock(user);
  std::vector<Credential> creds;
  if (!lock.held() || !LoadCredentials(user, &creds)) return VELKCGI_PASSKEY_ERROR;
  for (Credential& c : creds) {
    if (c.id != used.id) continue;
    if (used.counter > c.counter) c.counter = used.counter;
    if (used.lastUsed > c.lastUsed) c.lastUsed = used.lastUsed;
    return SaveCredentials(user, creds, true) ? VELKCGI_PASSKEY_OK : VELKCGI_PASSKEY_ERROR;
  }
  LogError("%s:%d a passkey of %s was removed during its sign-in; refused.", kSrc, __LINE__, user);
  return VELKCGI_PASSKEY_NOT_FOUND;
}

}  // namespace

int RegisterBegin(CgiContext* ctx, const char* sid, const char* user, char** options) {
  if (options != nullptr) *options = nullptr;
  if (ctx == nullptr || sid == nullptr || *sid == '\0' || user == nullptr || *user == '\0' ||
      options == nullptr) {
    LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return VELKCGI_PASSKEY_ERROR;
  }
  Settings s = ReadSettings();
  if (!Configured(s)) return VELKCGI_PASSKEY_ERROR;
  std::vector<Credential> creds;
  if (!LoadCredentials(user, &creds)) return VELKCGI_PASSKEY_ERROR;
  if (creds.size() >= kMaxCredentials) {
    LogError("%s:%d %s has %zu passkeys already.", kSrc, __LINE__, user, creds.size());
    return VELKCGI_PASSKEY_REFUSED;
  }
  std::string handle = creds.empty() ? NewHandle() : creds.front().userHandle;
  Bytes challenge;
  if (handle.empty() ||
      !IssueChallenge("create", sid, user, handle, false, s.challengeSeconds, &challenge)) {
    return VELKCGI_PASSKEY_ERROR;
  }
  JsonPtr o(Need(json_object_new_object()));
  json_object* rp = Add(o.get(), "rp", Need(json_object_new_object()));
  Add(rp, "id", Text(s.rpId));
  Add(rp, "name", Text(s.rpName));
  json_object* u = Add(o.get(), "user", Need(json_object_new_object()));
  Add(u, "id", Text(handle));
  Add(u, "name", Text(user));
  Add(u, "displayName", Text(user));
  Add(o.get(), "challenge", Text(B64UrlEncode(challenge)));
  json_object* params = Add(o.get(), "pubKeyCredParams", Need(json_object_new_array()));
  for (int alg : {kEs256, kEdDsa, kRs256}) {
    json_object* p = Append(params, Need(json_object_new_object()));
    Add(p, "type", Text("public-key"));
    Add(p, "alg", Int(alg));
  }
  Add(o.get(), "timeout", Int(s.challengeSeconds * 1000));
  Add(o.get(), "attestation", Text("none"));
  json_object* sel = Add(o.get(), "authenticatorSelection", Need(json_object_new_object()));
  Add(sel, "residentKey", Text("preferred"));
  Add(sel, "requireResidentKey", Need(json_object_new_boolean(0)));
  Add(sel, "userVerification", Text("preferred"));
  AddDescriptors(o.get(), "excludeCredentials", creds);
  return Give(o.get(), options);
}

int RegisterFinish(CgiContext* ctx, const char* sid, const char* user, const char* response,
                   const char* name) {
  if (ctx == nullptr || sid == nullptr || *sid == '\0' || user == nullptr || *user == '\0' ||
      response == nullptr) {
    LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return VELKCGI_PASSKEY_ERROR;
  }
  Settings s = ReadSettings();
  if (!Configured(s)) return VELKCGI_PASSKEY_ERROR;
  std::string why;
  JsonPtr top(json_tokener_parse(response));
  json_object* resp = nullptr;
  Bytes rawId, clientData, attestation;
  ClientData cd;
  Challenge ch;
  AuthData ad;
  bool ok = false;
  if (!top || !json_object_is_type(top.get(), json_type_object) ||
      !json_object_object_get_ex(top.get(), "response", &resp) ||
      !json_object_is_type(resp, json_type_object) || !Field(top.get(), "rawId", &rawId) ||
      !Field(resp, "clientDataJSON", &clientData) ||
      !Field(resp, "attestationObject", &attestation)) {
    why = "response is not an attestation";
  } else if (!CheckClientData(s, clientData, "webauthn.create", &cd, &why) ||
             !TakeChallenge(cd.challenge, "create", sid, &ch, &why)) {
  } else if (ch.user != user) {
    why = "challenge made for another user";
  } else if (!ParseAttestation(attestation.data(), attestation.size(),
                               Sha256(clientData.data(), clientData.size()), &ad, &why)) {
  } else if (!SameRp(s, ad)) {
    why = "authenticator data of another relying party";
  } else if ((ad.flags & kUserPresent) == 0) {
    why = "user not present";
  } else if (ad.credentialId != rawId) {
    why = "credential id is not the response's";
  } else {
    ok = true;
  }
  if (!ok) {
    LogError("%s:%d passkey of %s refused: %s.", kSrc, __LINE__, user, why.c_str());
    return VELKCGI_PASSKEY_REFUSED;
  }
  std::vector<Credential> creds;
  CredentialsLock lock(user);
  if (!lock.held() || !LoadCredentials(user, &creds)) return VELKCGI_PASSKEY_ERROR;
  for (const Credential& c : creds) {
    if (c.id == ad.credentialId) {
      LogError("%s:%d passkey of %s refused: registered already.", kSrc, __LINE__, user);
      return VELKCGI_PASSKEY_REFUSED;
    }
  }
  if (creds.size() >= kMaxCredentials) return VELKCGI_PASSKEY_REFUSED;
  // The authenticator keeps the user handle of the options it was given,
  // and a sign-in without a user name finds the user by it. Two begins
  // before the user's first passkey give two new handles; once one of them
  // is stored, a credential made with the other would name no user.
  if (!creds.empty() && creds.front().userHandle != ch.handle) {
    LogError(
        "%s:%d passkey of %s refused: made with options older than the user's passkeys; "
        "begin again.",
        kSrc, __LINE__, user);
    return VELKCGI_PASSKEY_REFUSED;
  }
  Credential c;
  c.id = ad.credentialId;
  c.publicKey = ad.publicKey;
  c.alg = ad.alg;
  c.counter = ad.counter;
  c.userHandle = ch.handle;
  c.name = name != nullptr && *name != '\0' ? std::string(name).substr(0, kMaxName)
                                            : "Passkey " + std::to_string(creds.size() + 1);
  c.created = static_cast<long long>(time(nullptr));
  if (c.userHandle.empty()) return VELKCGI_PASSKEY_ERROR;
  creds.push_back(c);
  return SaveCredentials(user, creds) ? VELKCGI_PASSKEY_OK : VELKCGI_PASSKEY_ERROR;
}

int SignInBegin(CgiContext* ctx, const char* user, char** options) {
  if (options != nullptr) *options = nullptr;
  if (ctx == nullptr || options == nullptr) {
    LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return VELKCGI_PASSKEY_ERROR;
  }
  Settings s = ReadSettings();
  if (!Configured(s)) return VELKCGI_PASSKEY_ERROR;
  bool named = user != nullptr && *user != '\0';
  std::vector<Credential> creds;
  if (named && !LoadCredentials(user, &creds)) return VELKCGI_PASSKEY_ERROR;
  // The challenge is bound to a cookie of this browser: a challenge that
  // another browser asked for is of no use in this one.
  std::string bind = RandomCryptText(24);
  Bytes challenge;
  if (bind.empty() ||
      !IssueChallenge("get", bind, named ? user : "", "", !named, s.challengeSeconds, &challenge)) {
    return VELKCGI_PASSKEY_ERROR;
  }
  if (cgi::SetCookie(ctx, kSignInCookie, bind.c_str(), 0, "/", nullptr,
                     cgi::SessionCookieAttributes(IsTrustedProxy(getenv("REMOTE_ADDR")))) != 1) {
    LogError("%s:%d cannot set the sign-in cookie.", kSrc, __LINE__);
    return VELKCGI_PASSKEY_ERROR;
  }
  JsonPtr o(Need(json_object_new_object()));
  Add(o.get(), "challenge", Text(B64UrlEncode(challenge)));
  Add(o.get(), "rpId", Text(s.rpId));
  Add(o.get(), "timeout", Int(s.challengeSeconds * 1000));
  Add(o.get(), "userVerification", Text(named ? "preferred" : "required"));
  AddDescriptors(o.get(), "allowCredentials", creds);
  return Give(o.get(), options);
}

int SignIn(CgiContext* ctx, char* buf, int size, const LoginInfo* info, const char* response) {
  if (ctx == nullptr || buf == nullptr || size < 1 || info == nullptr || response == nullptr ||
      ((info->flags & (VELKCGI_LOGIN_DOMAIN | VELKCGI_LOGIN_LDAP)) != 0 &&
       info->service == nullptr) ||
      (info->password != nullptr && (info->user == nullptr || *info->user == '\0'))) {
    LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  Settings s = ReadSettings();
  if (!Configured(s)) return VELKCGI_LOGIN_ERROR;
  char addr[64];
  if (GetRemoteIP(addr, sizeof addr) != 0) {
    LogError("%s:%d Failed to get client ip.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  if (IsDeniedIP(addr) == 1) return VELKCGI_LOGIN_REFUSED;
  bool passwordless = info->password == nullptr;
  if (passwordless && !s.passwordless) {
    LogError("%s:%d sign-in without a password is not allowed (passkey_passwordless).", kSrc,
             __LINE__);
    return VELKCGI_LOGIN_REFUSED;
  }
  Verified v;
  std::string why;
  int r = VerifyAssertion(ctx, s, info->user, passwordless, response, &v, &why);
  if (r == VELKCGI_PASSKEY_ERROR) return VELKCGI_LOGIN_ERROR;
  if (r != VELKCGI_PASSKEY_OK) {
    LogError("%s:%d passkey sign-in refused: %s.", kSrc, __LINE__, why.c_str());
    ReportFailedLogin(addr, "VOS");
    return VELKCGI_LOGIN_BAD_PASSWORD;
  }
  const char* user = v.user.c_str();
  int kind = 0;
  r = LoginGate(user, info->flags, addr, &kind);
  if (r != VELKCGI_LOGIN_OK) return r;
  const char* service = info->service != nullptr ? info->service : DefaultPamService();
  r = passwordless ? PamAccountCheck(user, service) : PamCheck(user, info->password, service);
  if (r != VELKCGI_LOGIN_OK) {
    if (r != VELKCGI_LOGIN_ERROR) ReportFailedLogin(addr, "VOS");
    return r;
  }
  // A one-time code stays the second factor unless the settings let a
  // passkey take its place.
  r = OtpCheck(user, "");
  if (r == VELKCGI_LOGIN_ERROR) return r;
  if (r == VELKCGI_LOGIN_NEED_OTP && !s.secondFactor) return r;
  // What is kept of the sign-in, and how surely: its time and, when it
  // went up, the signature counter, noted beside the credentials before
  // the session is made (a sign-in whose counter could not be kept makes
  // none). The note is never torn and not synced: a crash may cost the
  // time and bring the previous counter back, which is still below the
  // authenticator's, so its next sign-in passes and a clone gains no more
  // than that one step. The credential file itself is not rewritten, so
  // no crash in a sign-in can leave it torn or empty. Where the counter
  // cannot be noted, it goes into the file, replaced whole (its text
  // synced before the rename; the folder not) as any change of it is.
  Credential& cred = v.creds[v.index];
  const bool counted = v.counter != cred.counter;
  cred.counter = v.counter;
  cred.lastUsed = static_cast<long long>(time(nullptr));
  if (!NoteUse(user, cred) && counted) {
    r = SaveUse(user, cred);
    if (r == VELKCGI_PASSKEY_NOT_FOUND) ReportFailedLogin(addr, "VOS");
    if (r != VELKCGI_PASSKEY_OK) {
      return r == VELKCGI_PASSKEY_NOT_FOUND ? VELKCGI_LOGIN_BAD_PASSWORD : VELKCGI_LOGIN_ERROR;
    }
  }
  char sid[103];
  r = LoginOpen(ctx, user, kind, info->remember, sid, sizeof sid);
  if (r != VELKCGI_LOGIN_OK) return r;
  PublishSession(ctx, sid, buf, size, info->remember);
  return VELKCGI_LOGIN_OK;
}

int List(const char* caller, const char* user, char** json) {
  if (json != nullptr) *json = nullptr;
  if (caller == nullptr || user == nullptr || *user == '\0' || json == nullptr) {
    LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return VELKCGI_PASSKEY_ERROR;
  }
  if (!MayManage(caller, user)) return VELKCGI_PASSKEY_REFUSED;
  std::vector<Credential> creds;
  if (!LoadCredentials(user, &creds)) return VELKCGI_PASSKEY_ERROR;
  std::string text = CredentialsJson(creds);
  *json = text.empty() ? nullptr : strdup(text.c_str());
  return *json != nullptr ? VELKCGI_PASSKEY_OK : VELKCGI_PASSKEY_ERROR;
}

int Change(const char* caller, const char* user, const char* id, const char* name) {
  if (caller == nullptr || user == nullptr || *user == '\0' || id == nullptr) {
    LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return VELKCGI_PASSKEY_ERROR;
  }
  if (!MayManage(caller, user)) return VELKCGI_PASSKEY_REFUSED;
  Bytes raw;
  std::vector<Credential> creds;
  if (!B64UrlDecode(id, &raw)) return VELKCGI_PASSKEY_NOT_FOUND;
  CredentialsLock lock(user);
  if (!lock.held() || !LoadCredentials(user, &creds)) return VELKCGI_PASSKEY_ERROR;
  for (size_t i = 0; i < creds.size(); ++i) {
    if (creds[i].id != raw) continue;
    if (name != nullptr) {
      creds[i].name = std::string(name).substr(0, kMaxName);
      return SaveCredentials(user, creds) ? VELKCGI_PASSKEY_OK : VELKCGI_PASSKEY_ERROR;
    }
    const Credential gone = creds[i];
    creds.erase(creds.begin() + static_cast<long>(i));
    if (!SaveCredentials(user, creds)) return VELKCGI_PASSKEY_ERROR;
    ForgetUse(user, gone);
    return VELKCGI_PASSKEY_OK;
  }
  return VELKCGI_PASSKEY_NOT_FOUND;
}

}  // namespace velk::passkey

extern "C" {

int VelkCgiPasskeyRegisterBegin(CgiContext* ctx, const char* sid, const char* user,
                                char** options) {
  return velk::Edge(VELKCGI_PASSKEY_ERROR, __func__,
                    [&] { return velk::passkey::RegisterBegin(ctx, sid, user, options); });
}

int VelkCgiPasskeyRegisterFinish(CgiContext* ctx, const char* sid, const char* user,
                                 const char* response, const char* name) {
  return velk::Edge(VELKCGI_PASSKEY_ERROR, __func__,
                    [&] { return velk::passkey::RegisterFinish(ctx, sid, user, response, name); });
}

int VelkCgiPasskeySignInBegin(CgiContext* ctx, const char* user, char** options) {
  return velk::Edge(VELKCGI_PASSKEY_ERROR, __func__,
                    [&] { return velk::passkey::SignInBegin(ctx, user, options); });
}

int VelkCgiPasskeySignIn(CgiContext* ctx, char* buf, int size, const LoginInfo* info,
                         const char* response) {
  return velk::Edge(VELKCGI_LOGIN_ERROR, __func__,
                    [&] { return velk::passkey::SignIn(ctx, buf, size, info, response); });
}

int VelkCgiPasskeyList(const char* caller, const char* user, char** json) {
  return velk::Edge(VELKCGI_PASSKEY_ERROR, __func__,
                    [&] { return velk::passkey::List(caller, user, json); });
}

int VelkCgiPasskeyRename(const char* caller, const char* user, const char* id, const char* name) {
  return velk::Edge(VELKCGI_PASSKEY_ERROR, __func__, [&] {
    if (name == nullptr) return VELKCGI_PASSKEY_ERROR;
    return velk::passkey::Change(caller, user, id, name);
  });
}

int VelkCgiPasskeyRemove(const char* caller, const char* user, const char* id) {
  return velk::Edge(VELKCGI_PASSKEY_ERROR, __func__,
                    [&] { return velk::passkey::Change(caller, user, id, nullptr); });
}

}  // extern "C"
