// Session maintenance over a fuzzed store with access-time files of mixed
// age: the connection list, logout, the removals by key and by rule, the
// cache-clean logout and the two lookups.
//
// Checked besides the sanitizers:
// - the connection list holds, for every host, user and kind, at least the
//   sound records of the last three hours (not of a left-out application)
//   and at most the records of that time that parse with "host", "name",
//   "id" and "pos", an identifier of the identifier alphabet and no NUL in
//   "host" or "name"; each entry is type 9 with the display name of its kind;
// - logout of an identifier removes the lines whose "id" is that identifier
//   byte for byte and its access-time file, names the session's user, and
//   leaves every other line and file; with no such line it changes nothing;
// - a removal by key or by rule removes every record it selects (line and
//   file), keeps every sound record with its file that it does not select,
//   and keeps no line whose "id", "name" or "host" holds a NUL; what stays
//   are whole old lines, in order;
// - the cache-clean logout removes only the first line holding its text;
// - the lookups answer 1 only for a record whose "id" is the cookie byte for
//   byte (resp. whose key renders as the value), and do answer 1 for a sound
//   one; none of these leaves a temporary file.
//
// Input: byte 0 picks the operation, byte 1 a key index or a line; the rest
// is "value NUL ages NUL store": the identifier, key value or text (empty:
// the one of the picked line), one age class per store line
// (store_model.h), and the store text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "store_model.h"
#include "velkcgi.h"

namespace {

constexpr const char* kTarget = "maint";
constexpr long kIdleLimit = 10800;
constexpr int kValueSize = 748;  // what the scans render keys into

const char* const kKindNames[] = {"",           "Hubvault Manager",  "File Deck",
                                  "Audio Deck", "Surveillance Deck", "Download Deck"};

bool LeftOutApp(const std::string& app) {
  return app == "VELK.CMS" || app == "VELK.CMS.Client" || app == "VELK.CMS.Client.Machine";
}

int KindOf(const std::string& pos) {
  return pos.size() == 1 && pos[0] >= '1' && pos[0] <= '5' ? pos[0] - '0' : 0;
}

// A line that holds a record some operation may act on: it parses, has the
// four keys and an identifier of the alphabet (so also without a NUL).
bool Usable(const fuzz::StoreLine& l) {
  if (!fuzz::IsSession(l)) return false;
  json_object* v = nullptr;
  for (const char* k : {"host", "name", "pos"})
    if (!json_object_object_get_ex(l.rec.get(), k, &v)) return false;
  return true;
}

struct Store {
  std::string path, access_dir, text;
  std::vector<fuzz::StoreLine> lines;
  std::map<std::string, time_t> files;
};

Store Now(const Store& before) {
  Store s;
  s.path = before.path;
  s.access_dir = before.access_dir;
  if (!fuzz::ReadFile(s.path, &s.text)) s.text.clear();
  s.lines = fuzz::ReadStore(s.text);
  s.files = fuzz::AccessFiles(s.access_dir);
  return s;
}

// The first line the library's lookup by identifier finds for id: the first
// session line whose "id" is id byte for byte.
const fuzz::StoreLine* FirstOf(const Store& s, const std::string& id) {
  for (const fuzz::StoreLine& l : s.lines)
    if (fuzz::IsSession(l) && l.id == id) return &l;
  return nullptr;
}

int LinesOf(const Store& s, const std::string& id) {
  int n = 0;
  for (const fuzz::StoreLine& l : s.lines) n += fuzz::IsSession(l) && l.id == id;
  return n;
}

bool HasText(const Store& s, const std::string& text) {
  for (const fuzz::StoreLine& l : s.lines)
    if (l.text == text) return true;
  return false;
}

// The lines of after are lines of before, in order (each old line used once).
void CheckSubsequence(const Store& before, const Store& after, const char* op) {
  size_t at = 0;
  for (const fuzz::StoreLine& l : after.lines) {
    while (at < before.lines.size() && before.lines[at].text != l.text) ++at;
    if (at == before.lines.size())
      fuzz::Fail(kTarget, std::string(op) + " left a line that is no old line: " + l.text);
    ++at;
  }
}

void CheckNoTemporary(const Store& s) {
  if (access((s.path + ".tmp").c_str(), F_OK) == 0) fuzz::Fail(kTarget, "temporary file left");
}

void ConnectionList(const Store& before, const CgiContext& ctx) {
  const time_t now = time(nullptr);
  using Key = std::tuple<std::string, std::string, int>;
  std::map<Key, int> must, may;
  for (const fuzz::StoreLine& l : before.lines) {
    if (!Usable(l) || fuzz::NulInKey(l.rec.get())) continue;
    auto f = before.files.find(l.id);
    if (f == before.files.end() || now - f->second > kIdleLimit) continue;
    if (LeftOutApp(fuzz::Rendered(l.rec.get(), VELKCGI_SESS_APP, kValueSize))) continue;
    Key k{fuzz::Rendered(l.rec.get(), VELKCGI_SESS_HOST, kValueSize),
          fuzz::Rendered(l.rec.get(), VELKCGI_SESS_NAME, kValueSize),
          KindOf(fuzz::Rendered(l.rec.get(), VELKCGI_SESS_POS, kValueSize))};
    ++may[k];
    if (l.sound) ++must[k];
  }
  ConnectionEntry* entries = nullptr;
  const int n = VELKCgiLoginUserCurrentLog(ctx.szSessFile, &entries);
  if (n < 0) fuzz::Fail(kTarget, "connection list failed on a readable store");
  if (entries == nullptr) fuzz::Fail(kTarget, "connection list handed out no block");
  std::map<Key, int> got;
  for (int i = 0; i < n; ++i) {
    const ConnectionEntry& e = entries[i];
    if (e.type != 9 || e.kind < 0 || e.kind > 5 || strcmp(e.appName, kKindNames[e.kind]) != 0)
      fuzz::Fail(kTarget, "connection entry with a wrong type, kind or display name");
    if (strlen(e.connTime) != 19) fuzz::Fail(kTarget, "connection time not in its form");
    ++got[Key{e.host, e.user, e.kind}];
  }
  free(entries);
  for (const auto& [k, count] : must)
    if (got[k] < count)
      fuzz::Fail(kTarget, "connection list lacks a live session of '" + std::get<1>(k) + "'");
  for (const auto& [k, count] : got)
    if (count > may[k])
      fuzz::Fail(kTarget, "connection list shows a session of '" + std::get<1>(k) +
                              "' that is no live record");
}

void Logout(const Store& before, CgiContext* ctx, const std::string& sid) {
  char user[1024] = "";
  const int result = VelkCgiLogoutEx(ctx, sid.c_str(), user);
  const Store after = Now(before);
  CheckNoTemporary(after);
  const int lines_of_sid = fuzz::ValidSid(sid) ? LinesOf(before, sid) : 0;
  if (lines_of_sid == 0) {
    if (result != 1) fuzz::Fail(kTarget, "logout of no session did not return 1");
    if (after.text != before.text || after.files != before.files)
      fuzz::Fail(kTarget, "logout of '" + sid + "', which has no record, changed the store");
    return;
  }
  // The first record of the identifier names the user.
  const fuzz::StoreLine* first = FirstOf(before, sid);
  std::string name;
  const bool sound_name = first->sound && fuzz::StringValue(first->rec.get(), "name", &name);
  if (sound_name) {
    if (result != 1) fuzz::Fail(kTarget, "logout of a sound session failed");
    const char* env = getenv("USERNAME");
    if (name != user || env == nullptr || name != env)
      fuzz::Fail(kTarget, "logout named '" + std::string(user) + "', not '" + name + "'");
  }
  if (result == 1) {
    if (LinesOf(after, sid) != 0) fuzz::Fail(kTarget, "logout left a line of '" + sid + "'");
    if (after.files.count(sid) != 0) fuzz::Fail(kTarget, "logout left the access-time file");
  }
  // Every other line and file stays (a line holding a NUL byte is garbage
  // that may come out cut).
  size_t at = 0;
  for (const fuzz::StoreLine& l : before.lines) {
    if ((l.id_string && l.id == sid) || l.text.find('\0') != std::string::npos) continue;
    while (at < after.lines.size() && after.lines[at].text != l.text) ++at;
    if (at == after.lines.size())
      fuzz::Fail(kTarget, "logout of '" + sid + "' lost another line: " + l.text);
    ++at;
  }
  for (const auto& [id, atime] : before.files) {
    if (id == sid) continue;
    auto f = after.files.find(id);
    if (f == after.files.end()) fuzz::Fail(kTarget, "logout lost the access-time file of " + id);
  }
}

struct Rule {
  unsigned index;
  std::string value;
};

// Removes the records whose key renders as the value (the rule the checks
// below assume).
int KeepUnlessEqual(json_object* record, void* arg) {
  const Rule* rule = static_cast<const Rule*>(arg);
  bool present = false;
  std::string v = fuzz::Rendered(record, rule->index, kValueSize, &present);
  return !present || v != rule->value;
}

void Removal(const Store& before, CgiContext* ctx, unsigned index, const std::string& value,
             bool by_rule) {
  Rule rule{index, value};
  const int result = by_rule ? VelkCgiRemoveSessionByFunc(ctx, KeepUnlessEqual, &rule)
                             : VelkCgiRemoveSessionByIndex(ctx, index, value.c_str());
  const Store after = Now(before);
  CheckNoTemporary(after);
  if (result != (by_rule ? 0 : 1)) fuzz::Fail(kTarget, "removal failed on a readable store");
  CheckSubsequence(before, after, "removal");
  for (const fuzz::StoreLine& l : after.lines) {
    if (l.rec && fuzz::NulInKey(l.rec.get()))
      fuzz::Fail(kTarget, "removal kept a line with a NUL in its id, name or host: " + l.text);
    if (l.rec && !KeepUnlessEqual(l.rec.get(), &rule))
      fuzz::Fail(kTarget, "removal kept a record it selects: " + l.text);
  }
  for (const fuzz::StoreLine& l : before.lines) {
    if (!l.sound || before.files.count(l.id) == 0) continue;
    const bool selected = !KeepUnlessEqual(l.rec.get(), &rule);
    if (selected) {
      if (fuzz::CountId(before.lines, l.id) == 1 && after.files.count(l.id) != 0)
        fuzz::Fail(kTarget, "removal left the access-time file of " + l.id);
      continue;
    }
    // Kept, unless another line of its identifier was selected (one file).
    bool shared_removed = false;
    for (const fuzz::StoreLine& o : before.lines)
      shared_removed = shared_removed || (o.rec && o.id_string && o.id == l.id && &o != &l &&
                                          !KeepUnlessEqual(o.rec.get(), &rule));
    if (shared_removed) continue;
    if (!HasText(after, l.text)) fuzz::Fail(kTarget, "removal lost a kept record: " + l.text);
    if (after.files.count(l.id) == 0)
      fuzz::Fail(kTarget, "removal lost the access-time file of " + l.id);
  }
}

void CacheClean(const Store& before, const std::string& text) {
  const int result = VelkCgiLDAPCacheCleanLogout(text.c_str());
  const Store after = Now(before);
  CheckNoTemporary(after);
  if (text.empty()) {
    if (result != -1 || after.text != before.text)
      fuzz::Fail(kTarget, "cache-clean logout of an empty text acted");
    return;
  }
  if (result != 0) fuzz::Fail(kTarget, "cache-clean logout failed on a readable store");
  std::vector<std::string> want;
  bool removed = false;
  for (const std::string& l : fuzz::SplitLines(before.text)) {
    if (!removed && l.find(text) != std::string::npos) {
      removed = true;
      continue;
    }
    want.push_back(l);
  }
  if (fuzz::SplitLines(after.text) != want)
    fuzz::Fail(kTarget, "cache-clean logout did not remove exactly the first line with its text");
  if (after.files != before.files) fuzz::Fail(kTarget, "cache-clean logout touched access files");
}

void HasRecord(const Store& before, CgiContext* ctx, const std::string& sid, int size) {
  setenv("HTTP_COOKIE", ("id=" + sid).c_str(), 1);
  VelkCgiLoadInCookies(ctx);
  const char* cookie = VelkCgiGetInCookies(ctx, "id", nullptr);
  std::vector<char> buf(static_cast<size_t>(size), '\0');
  const int result = VelkCgiHasRecord(ctx, buf.data(), size);
  if (cookie == nullptr) {
    if (result != 0) fuzz::Fail(kTarget, "a record found without a cookie");
    return;
  }
  const std::string id = cookie;
  const fuzz::StoreLine* first = fuzz::ValidSid(id) ? FirstOf(before, id) : nullptr;
  bool named = false;
  const std::string name =
      first != nullptr ? fuzz::Rendered(first->rec.get(), VELKCGI_SESS_NAME, size, &named) : "";
  if (result == 1) {
    if (first == nullptr) fuzz::Fail(kTarget, "a record found for '" + id + "', which has none");
    if (name != buf.data()) fuzz::Fail(kTarget, "the record found names another user");
  } else if (first != nullptr && first->sound && named) {
    fuzz::Fail(kTarget, "the sound record of '" + id + "' was not found");
  }
  if (Now(before).text != before.text) fuzz::Fail(kTarget, "a lookup changed the store");
}

void ExistByIndex(const Store& before, CgiContext* ctx, unsigned index, const std::string& value) {
  const int result = VelkCgiSessionExistByIndex(ctx, index, value.c_str());
  bool must = false, may = false;
  for (const fuzz::StoreLine& l : before.lines) {
    if (!l.rec || l.text.size() > 746) continue;
    bool present = false;
    const bool equal = fuzz::Rendered(l.rec.get(), index, kValueSize, &present) == value && present;
    may = may || equal;
    must = must || (equal && l.sound);
  }
  if (result == 1 && !may) fuzz::Fail(kTarget, "a key value found that no record has");
  if (result != 1 && must) fuzz::Fail(kTarget, "the key value of a sound record not found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string& root = fuzz::Root();
  static bool world = false;
  if (!world) {
    fuzz::WriteWorld(root);
    world = true;
  }
  Store before;
  const std::string dir = fuzz::ResetStore(root);
  before.path = dir + "/" + fuzz::kStoreName;
  before.access_dir = before.path + ".access.time";

  const uint8_t op = data[0], pick = data[1];
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string value = fuzz::NextField(rest);
  const std::string ages = fuzz::NextField(rest);
  before.text = rest;
  fuzz::WriteFile(before.path, before.text, 0600);
  before.lines = fuzz::ReadStore(before.text);
  before.files = fuzz::MakeAccessFiles(before.access_dir, before.lines, ages);

  const unsigned index = pick % 16;
  if (value.empty() && !before.lines.empty()) {
    // The identifier or the key value of a line of the store.
    const fuzz::StoreLine& l = before.lines[pick % before.lines.size()];
    if (l.rec) {
      if ((op & 7) == 2 || (op & 7) == 3)
        value = fuzz::Rendered(l.rec.get(), index, kValueSize);
      else if (l.id_string)
        value = l.id.substr(0, l.id.find('\0'));       // what a C caller can pass
      if ((op & 7) == 4) value = "\"" + value + "\"";  // how the clean-up names a session
    }
  }

  unsetenv("USERNAME");
  unsetenv("HTTP_COOKIE");
  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, fuzz::kStoreName, "/app") != 1) fuzz::Fail(kTarget, "init failed");
  switch (op & 7) {
    case 0:
      ConnectionList(before, ctx);
      break;
    case 1:
      Logout(before, &ctx, value);
      break;
    case 2:
    case 3:
      Removal(before, &ctx, index, value, (op & 7) == 3);
      break;
    case 4:
      CacheClean(before, value);
      break;
    case 5:
      HasRecord(before, &ctx, value, 1 + (op >> 3));
      break;
    default:
      ExistByIndex(before, &ctx, index, value);
      break;
  }
  VelkCgiFree(&ctx);
  return 0;
}
