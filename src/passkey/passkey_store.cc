// The passkey settings, the users' credentials (kept by the platform) and
// the pending single-use challenges (one owner-only file each, named by
// the challenge's hash, taken by a rename so that only one request can
// use it).
#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cgi/cgi_internal.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/platform_ptr.h"
#include "common/raii.h"
#include "common/write_all.h"
#include "passkey/passkey.h"
#include "velkcgi/platform/velkplatform.h"

namespace velk::passkey {
namespace {

// Reads the passkey settings, turns the stored credentials from JSON text into Credential values
// and back, and makes and redeems challenges. Loading parses the platform's text, then lays the
// separately noted uses over it through MergeUses, so a later save writes the merged values.
// IssueChallenge sweeps old files, checks the bound, then writes a record under the hex form of
// the random bytes. TakeChallenge finds it by that name, removes it, and only then checks kind,
// binding and expiry. Failures come back as false, with a log line or, from TakeChallenge, a
// reason text.
constexpr const char* kSrc = "passkey";
constexpr size_t kChallengeBytes = 32;
// Challenges open at once, of every user and browser together.
constexpr size_t kMaxOpenChallenges = 4096;

// A missing map, a missing key and an empty value all come back as an empty string, so callers
// cannot tell them apart.
std::string Setting(const std::shared_ptr<VLIBC_SZHASH>& pairs, const char* key) {
  const char* value = pairs != nullptr ? VLIBCSzHashGetValue(pairs.get(), key) : nullptr;
  return value != nullptr ? value : std::string();
}

bool Yes(const std::string& v) { return strcasecmp(v.c_str(), "yes") == 0; }

// High half of each byte first: 0x3f gives "3f". A 32-byte challenge becomes 64 characters, none
// of which has a meaning in a path.
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The text belongs to o and must be copied if it is to outlive it.
const char* Str(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) {
    return nullptr;
  }
  return json_object_get_string(v);
}

// -1 stands for absent or not an integer, so a stored -1 looks the same. Callers that need the
// value refuse negatives.
long long Num(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_int)) return -1;
  return json_object_get_int64(v);
}

std::string ChallengeDir() { return Fixed(path::kPasskeyChallengeDir); }

bool MakeChallengeDir() {
  std::string dir = ChallengeDir();
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  LogError("%s:%d cannot make the challenge folder, reason=%m", kSrc, __LINE__);
  return false;
}

// Removes challenges that nobody used, once they are well past any
// lifetime a setting can give them; returns how many are left.
size_t SweepStale(long seconds) {
  std::string dir = ChallengeDir();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  // The age limit never drops below 600 seconds: with a lifetime of 120 a file stays until it is
  // 600 old, with 3600 until 3600. An expired challenge can therefore still count towards the
  // bound in IssueChallenge for a while.
  time_t limit = time(nullptr) - (seconds > 600 ? seconds : 600);
  size_t left = 0;
  while (struct dirent* e = readdir(d)) {
    // Only "." and ".." are skipped, not every dot name: a ".taken." file left by an interrupted
    // TakeChallenge must be swept as well.
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || e->d_name[1] == '.')) continue;
    struct stat st {};
    // A link is judged and removed as itself. An entry whose status cannot be read counts as left.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < limit) {
      unlinkat(dirfd(d), e->d_name, 0);
    } else {
      ++left;
    }
  }
  closedir(d);
  return left;
}

// What the sign-ins noted beside the credentials (NoteUse): a
// credential's time and counter only ever move up.
void MergeUses(const char* user, std::vector<Credential>* creds) {
  for (Credential& c : *creds) {
    long long t = 0;
    unsigned long counter = 0;
    if (VELKPasskeyLastUse(user, B64UrlEncode(c.id).c_str(), &t, &counter) != 0) continue;
    if (t > c.lastUsed) c.lastUsed = t;
    // The upper bound is checked before the narrowing: 0x100000000 would otherwise become 0 and
    // move the counter down.
    if (counter > c.counter && counter <= 0xffffffffUL) c.counter = static_cast<uint32_t>(counter);
  }
}

}  // namespace

Settings ReadSettings() {
  Settings s;
  const std::shared_ptr<VLIBC_SZHASH> pairs = cgi::LoginPairs();
  s.rpId = Setting(pairs, "passkey_rp_id");
  s.rpName = Setting(pairs, "passkey_rp_name");
  if (s.rpName.empty()) s.rpName = s.rpId;
  std::string origins = Setting(pairs, "passkey_origins");
  // Runs of separators give no empty entries. For "a, b" the first pass stores "a" and goes on at
  // 2, the space there yields nothing, and the pass from 3 stores "b".
  for (size_t at = 0; at < origins.size();) {
    size_t end = origins.find_first_of(" ,\t", at);
    if (end == std::string::npos) end = origins.size();
    if (end > at) s.origins.push_back(origins.substr(at, end - at));
    at = end + 1;
  }
  s.passwordless = Yes(Setting(pairs, "passkey_passwordless"));
  s.secondFactor = Yes(Setting(pairs, "passkey_second_factor"));
  std::string secs = Setting(pairs, "passkey_challenge_seconds");
  if (!secs.empty()) {
    char* end = nullptr;
    long v = strtol(secs.c_str(), &end, 10);
    // The whole text must be a number from 10 to 3600. "90s", "5" or an overflowing value leaves
    // the default of Settings in place.
    if (end != secs.c_str() && *end == '\0' && v >= 10 && v <= 3600) s.challengeSeconds = v;
  }
  return s;
}

// A failed lock does not throw: the error is logged, lock_ keeps the negative result, and the
// destructor later passes it on unchanged.
CredentialsLock::CredentialsLock(const char* user) : lock_(VELKPasskeyLock(user)) {
  if (lock_ < 0) {
    LogError("%s:%d VELKPasskeyLock(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__, user,
             VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
  }
}

CredentialsLock::~CredentialsLock() { VELKPasskeyUnlock(lock_); }

// True with an empty out means the user has no passkeys. On false, out may already hold the
// entries read before the bad one, so it must not be used.
bool LoadCredentials(const char* user, std::vector<Credential>* out) {
  out->clear();
  char* text = nullptr;
  if (VELKPasskeyRead(user, &text) < 0) {
    LogError("%s:%d VELKPasskeyRead(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__, user,
             VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return false;
  }
  if (text == nullptr) return true;
  JsonPtr arr(json_tokener_parse(text));
  // The parser keeps its own copy of what it reads, so the text can go before the result is looked
  // at.
  free(text);
  if (!arr || !json_object_is_type(arr.get(), json_type_array)) {
    LogError("%s:%d the passkeys of %s cannot be read.", kSrc, __LINE__, user);
    return false;
  }
  for (size_t i = 0; i < json_object_array_length(arr.get()); ++i) {
    json_object* o = json_object_array_get_idx(arr.get(), i);
    Credential c;
    const char* id = Str(o, "id");
    const char* key = Str(o, "public_key");
    const char* handle = Str(o, "user_handle");
    const char* name = Str(o, "name");
    long long counter = Num(o, "counter");
    // One bad entry fails the whole load: were it skipped, the next SaveCredentials, which writes
    // the full list, would delete it. A missing counter arrives as -1 and is caught by the range
    // check, which also keeps the later cast to 32 bits exact.
    if (id == nullptr || key == nullptr || handle == nullptr || !B64UrlDecode(id, &c.id) ||
        !B64UrlDecode(key, &c.publicKey) || counter < 0 || counter > 0xffffffffLL) {
      LogError("%s:%d a passkey of %s cannot be read.", kSrc, __LINE__, user);
      return false;
    }
    // A missing alg, created or last_used becomes -1 and does not reject the entry.
    c.alg = static_cast<int>(Num(o, "alg"));
    c.counter = static_cast<uint32_t>(counter);
    c.userHandle = handle;
    c.name = name != nullptr ? name : "";
    c.created = Num(o, "created");
    c.lastUsed = Num(o, "last_used");
    out->push_back(std::move(c));
  }
  MergeUses(user, out);
  return true;
}

// withKeys gives the stored form, whose public_key and user_handle LoadCredentials insists on.
// Without it the result is only fit for display and cannot be loaded again.
static std::string ArrayText(const std::vector<Credential>& creds, bool withKeys) {
  JsonPtr arr(Need(json_object_new_array()));
  for (const Credential& c : creds) {
    json_object* o = Append(arr.get(), Need(json_object_new_object()));
    Add(o, "id", Text(B64UrlEncode(c.id)));
    if (withKeys) {
      Add(o, "public_key", Text(B64UrlEncode(c.publicKey)));
      Add(o, "user_handle", Text(c.userHandle));
    }
    Add(o, "alg", Int(c.alg));
    Add(o, "counter", Int(c.counter));
    Add(o, "name", Text(c.name));
    Add(o, "created", Int(c.created));
    Add(o, "last_used", Int(c.lastUsed));
  }
  const char* t = json_object_to_json_string_ext(arr.get(), JSON_C_TO_STRING_PLAIN);
  if (t == nullptr) throw std::bad_alloc();
  // t points into arr, which is released on return; the conversion to std::string copies it first.
  return t;
}

bool SaveCredentials(const char* user, const std::vector<Credential>& creds, bool lossy) {
  std::string text = creds.empty() ? std::string() : ArrayText(creds, true);
  if (!creds.empty() && text.empty()) return false;
  // The platform gets one handle for the whole list, that of the first credential, or "-" when the
  // list is empty.
  std::string handle = creds.empty() ? std::string("-") : creds.front().userHandle;
  if (VELKPasskeyWriteEx(user, handle.c_str(), text.c_str(), lossy ? VELK_PASSKEY_WRITE_LOSSY : 0) <
      0) {
    LogError("%s:%d VELKPasskeyWrite(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__, user,
             VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return false;
  }
  return true;
}

// Notes the counter beside the list without rewriting it. The id must be encoded exactly as in
// MergeUses and ForgetUse, or the note is not found again.
bool NoteUse(const char* user, const Credential& cred) {
  if (VELKPasskeyNoteUse(user, B64UrlEncode(cred.id).c_str(), cred.counter) < 0) {
    LogError("%s:%d VELKPasskeyNoteUse(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__, user,
             VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return false;
  }
  return true;
}

void ForgetUse(const char* user, const Credential& cred) {
  VELKPasskeyForgetUse(user, B64UrlEncode(cred.id).c_str());
}

std::string CredentialsJson(const std::vector<Credential>& creds) {
  return ArrayText(creds, false);
}

// The challenge is filled in before its record is written, so it counts only when true is
// returned.
bool IssueChallenge(const std::string& kind, const std::string& bind, const std::string& user,
                    const std::string& handle, bool userVerification, long seconds,
                    Bytes* challenge) {
  if (!MakeChallengeDir()) return false;
  // A sign-in challenge is made for anyone who asks, before any password:
  // without a bound, a flood of asks would fill the private folder's file
  // system. Beyond it, no challenge until the old ones have gone.
  if (SweepStale(seconds) >= kMaxOpenChallenges) {
    LogError("%s:%d too many passkey challenges open (%zu), none made", kSrc, __LINE__,
             kMaxOpenChallenges);
    return false;
  }
  challenge->assign(kChallengeBytes, 0);
  if (getrandom(challenge->data(), kChallengeBytes, 0) != static_cast<ssize_t>(kChallengeBytes)) {
    LogError("%s:%d getrandom failed, reason=%m", kSrc, __LINE__);
    return false;
  }
  JsonPtr o(Need(json_object_new_object()));
  Add(o.get(), "kind", Text(kind));
  Add(o.get(), "bind", Text(bind));
  Add(o.get(), "user", Text(user));
  Add(o.get(), "handle", Text(handle));
  Add(o.get(), "uv", Need(json_object_new_boolean(userVerification ? 1 : 0)));
  // An absolute time: made at 1000 with 120 seconds, the challenge is refused from 1120 on.
  Add(o.get(), "expires", Int(static_cast<int64_t>(time(nullptr)) + seconds));
  const char* text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
  // Named by the challenge itself (sent to the browser anyway); the folder
  // is as private as the session store, which holds the session
  // identifiers that a registration's challenge is bound to. Making one
  // needs no cryptography beyond the kernel's random bytes.
  std::string path = ChallengeDir() + "/" + Hex(*challenge);
  // The name is the hash of a challenge nobody knows before it is written,
  // so the file is made in place; it is worth nothing after a crash, so it
  // is not synced either.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (text == nullptr || fd.get() < 0 || !WriteAll(fd.get(), text)) {
    LogError("%s:%d cannot keep the challenge, reason=%m", kSrc, __LINE__);
    // Only a file opened here is removed. If O_EXCL refused the name, the file there belongs to
    // another challenge and must stay.
    if (fd.get() >= 0) unlink(path.c_str());
    return false;
  }
  return true;
}

// Once the rename has succeeded the challenge is spent, even if a later check refuses it. Each
// false return sets *why, and out is written only on success.
bool TakeChallenge(const Bytes& challenge, const std::string& kind, const std::string& bind,
                   Challenge* out, std::string* why) {
  if (challenge.size() != kChallengeBytes) {
    *why = "challenge of the wrong length";
    return false;
  }
  std::string name = Hex(challenge);
  std::string path = ChallengeDir() + "/" + name;
  // A hex name has no dot, so this one can never be asked for as a challenge. Staying in the same
  // folder keeps the rename atomic.
  std::string taken = ChallengeDir() + "/.taken." + name;
  // The rename is the use: of two requests with the same challenge only one
  // gets it.
  if (rename(path.c_str(), taken.c_str()) != 0) {
    *why = "challenge unknown or already used";
    return false;
  }
  std::string text;
  {
    UniqueFd fd(OpenTrusted(taken.c_str()));
    char buf[2048];
    // The record must fit in 2047 bytes. A failed open or read leaves text empty, which ends below
    // as an unreadable record.
    ssize_t n = fd.get() >= 0 ? read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  unlink(taken.c_str());
  JsonPtr o(json_tokener_parse(text.c_str()));
  const char* k = o ? Str(o.get(), "kind") : nullptr;
  const char* b = o ? Str(o.get(), "bind") : nullptr;
  const char* u = o ? Str(o.get(), "user") : nullptr;
  long long expires = o ? Num(o.get(), "expires") : -1;
  if (k == nullptr || b == nullptr || u == nullptr || expires < 0) {
    *why = "challenge record unreadable";
    return false;
  }
  if (kind != k) {
    *why = "challenge made for another ceremony";
    return false;
  }
  // The binding can be a session identifier, so the time of the comparison must not tell how much
  // of it matched.
  if (!ConstantTimeEqual(b, bind.c_str())) {
    *why = "challenge of another session";
    return false;
  }
  if (static_cast<long long>(time(nullptr)) >= expires) {
    *why = "challenge expired";
    return false;
  }
  json_object* uv = nullptr;
  // k and u point into o, which is released on return, so they are copied. A record without
  // "handle" or "uv" is still accepted, as an empty handle and no user verification.
  out->kind = k;
  out->user = u;
  const char* h = Str(o.get(), "handle");
  out->handle = h != nullptr ? h : "";
  out->userVerification =
      json_object_object_get_ex(o.get(), "uv", &uv) && json_object_get_boolean(uv);
  return true;
}

}  // namespace velk::passkey
