// The whole authorization check, VelkCgiIsAuthorized, over a fuzzed store,
// cookie, client address (REMOTE_ADDR, X-Forwarded-For) and access-time
// files of mixed age, in a store made afresh for every input.
//
// Checked besides the sanitizers:
// - the result is one of the documented codes (-5 without a cookie "id",
//   -4 without a client address);
// - 1 or 2 only for a record whose "id" equals the cookie byte for byte,
//   whose "name" is a live user (the one the caller's buffer and "USERNAME"
//   hold), whose "host" is the client's (or the address rule skips it), whose
//   access-time file existed and is within the session's time-out, with the
//   role and application privilege asked for and the request token passed;
//   and a sound, unique record meeting all of that does authorize;
// - a request that does not sweep leaves the store byte for byte; a sweep
//   leaves whole lines of the old store, in order (only the request's own
//   line may change, in "pos"); no temporary file is left;
// - no other live session loses its line or its access-time file; the
//   authorized session's access time is now (unless read-only).
//
// Input: bytes 0-2 pick the request (below); the rest is
// "cookie NUL forwarded NUL ages NUL store": the Cookie header, the
// X-Forwarded-For header, one age class per store line (store_model.h), and
// the store text.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "store_model.h"
#include "velkcgi.h"

namespace {

constexpr const char* kTarget = "auth";
constexpr const char* kNoToken = "--------";
constexpr const char* kRequestToken = "tok1";

const char* AppOfService(int service) {
  switch (service) {
    case 2:
      return "VELK.HUB.App.FileDeck3.Instance";
    case 3:
      return "VELK.HUB.AudioDeck.Application";
    case 4:
      return "VELK.HUB.SurveillanceDeck";
    case 5:
      return "VELK.HUB.DownloadDeck.Application";
    default:
      return nullptr;
  }
}

enum class Alive { kYes, kNo, kUnknown };

struct Request;
Alive AliveOf(json_object* rec, time_t atime, const Request& r);

struct Request {
  std::string cookie;  // the identifier the library read from the cookie
  bool has_cookie = false;
  std::string client;
  int flags = 0;
  int read_only = 0;
  const char* app = nullptr;
  int timeout = 15;  // ctx->nTimeout
  int skip_ip = 0;   // ctx->bSkipCheckIp
  bool token_sent = false;
  time_t now = 0;
};

struct Judged {
  bool own = false;            // the request's identifier and address
  bool may_authorize = false;  // identifier, user, host and file as required
  bool role = false;           // the result it gives is 1 or 2 by the flags
  int code = -2;               // 2, 1 or -2 by the role and flags
  bool priv = false;
  Alive alive = Alive::kUnknown;
  bool token = false;
  std::string name;
};

// Alive by the session's time-out: the record's "duration" (as the library
// renders it into its 16 bytes) unless it is "0", else the context's. Unknown
// for a duration outside the int range.
Alive AliveOf(json_object* rec, time_t atime, const Request& r) {
  bool has = false;
  std::string d = fuzz::Rendered(rec, VELKCGI_SESS_DURATION, 16, &has);
  long long timeout = r.timeout;
  if (has && d != "0") {
    errno = 0;
    long t = strtol(d.c_str(), nullptr, 10);
    if (errno != 0 || t < -2147483647L || t > 2147483647L) return Alive::kUnknown;
    timeout = t;
  }
  long long dist = static_cast<long long>(r.now) - static_cast<long long>(atime);
  if (dist < 0) dist = -dist;
  return timeout == -1 || dist <= timeout * 60 ? Alive::kYes : Alive::kNo;
}

// What a line of the old store may do for this request.
Judged Judge(const fuzz::StoreLine& l, const Request& r,
             const std::map<std::string, time_t>& files) {
  Judged j;
  if (!l.rec || !l.id_string || l.id != r.cookie || !fuzz::ValidSid(r.cookie)) return j;
  json_object* rec = l.rec.get();
  json_object* v = nullptr;
  for (const char* k : {"host", "name", "pos"})
    if (!json_object_object_get_ex(rec, k, &v)) return j;
  // The address rule: the record's one-character "skipCheckIp", else the
  // context's.
  int skip = r.skip_ip;
  std::string s = fuzz::Rendered(rec, VELKCGI_SESS_SKIPCHECKIP, 16);
  if (s.size() == 1) skip = static_cast<int>(strtol(s.c_str(), nullptr, 10));
  json_object_object_get_ex(rec, "host", &v);
  const char* host = json_object_get_string(v);
  if (skip == 0 && (host == nullptr || r.client != host)) return j;
  j.own = true;
  if (!fuzz::StringValue(rec, "name", &j.name) || !fuzz::LiveUser(j.name)) return j;
  auto file = files.find(r.cookie);
  if (file == files.end()) return j;
  j.may_authorize = true;

  const bool admin = fuzz::IsAdmin(j.name);
  if ((r.flags & VELKCGI_AUTH_ADMIN) != 0 && admin)
    j.code = 2;
  else if ((r.flags & VELKCGI_AUTH_USER) != 0)
    j.code = 1;
  j.role = j.code != -2;
  j.priv = r.app == nullptr || fuzz::HasAppPriv(j.name, r.app, host != nullptr ? host : "");

  j.alive = AliveOf(rec, file->second, r);
  bool has_token = false;
  std::string token = fuzz::Rendered(rec, VELKCGI_SESS_VELKTOKEN, 1024, &has_token);
  j.token = !has_token || token == kNoToken || (r.token_sent && token == kRequestToken);
  return j;
}

// The old line that a line of the new store is: the same text, or the
// request's own line with another "pos".
bool SameLine(const fuzz::StoreLine& old, const std::string& now, const std::string& cookie) {
  if (old.text == now) return true;
  if (!old.rec || !old.id_string || old.id != cookie) return false;
  std::vector<fuzz::StoreLine> parsed = fuzz::ReadStore(now);
  if (parsed.size() != 1 || !parsed[0].rec) return false;
  json_object* a = old.rec.get();
  json_object* b = parsed[0].rec.get();
  if (json_object_object_length(a) != json_object_object_length(b)) return false;
  json_object_object_foreach(a, key, val) {
    if (strcmp(key, "pos") == 0) continue;
    json_object* other = nullptr;
    if (!json_object_object_get_ex(b, key, &other) || !json_object_equal(val, other)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string& root = fuzz::Root();
  static bool world = false;
  if (!world) {
    fuzz::WriteWorld(root);
    world = true;
  }
  const std::string dir = fuzz::ResetStore(root);
  const std::string store_path = dir + "/" + fuzz::kStoreName;
  const std::string access_dir = store_path + ".access.time";

  const uint8_t b0 = data[0], b1 = data[1], b2 = data[2];
  std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string cookie_header = fuzz::NextField(rest);
  const std::string forwarded = fuzz::NextField(rest);
  const std::string ages = fuzz::NextField(rest);
  const std::string store = rest;

  Request r;
  r.flags = (b0 & 1 ? VELKCGI_AUTH_ADMIN : 0) | (b0 & 2 ? VELKCGI_AUTH_USER : 0) |
            (b0 & 4 ? VELKCGI_AUTH_QUIET_TOKEN : 0);
  r.read_only = (b0 >> 3) & 1;
  const int service = (b0 >> 4) & 7;
  r.app = AppOfService(service);
  const int skip_ip = b0 >> 7;
  static const int kTimeouts[] = {15, 30, 0, 120};
  const int timeout = kTimeouts[(b1 >> 2) & 3];

  // The sweep marker: missing, just now, two minutes ago, far ahead.
  const int marker = b1 & 3;
  const time_t now = time(nullptr);
  if (marker != 0) {
    std::string m = root + fuzz::kSweepMarker;
    fuzz::WriteFile(m, "", 0600);
    fuzz::SetAtime(m, marker == 1 ? now : marker == 2 ? now - 120 : now + 3600);
  }
  const bool sweep_due = marker != 1;

  static const char* const kRemote[] = {"10.0.0.1", "10.0.0.2", "127.0.0.1", "::1",
                                        nullptr,    "",         "10.0.0.1",  "10.0.0.1"};
  const int remote = (b1 >> 4) & 7;
  if (remote == 5)
    setenv("REMOTE_ADDR", forwarded.c_str(), 1);  // the client's own text
  else if (kRemote[remote] != nullptr)
    setenv("REMOTE_ADDR", kRemote[remote], 1);
  else
    unsetenv("REMOTE_ADDR");
  setenv("HTTP_X_FORWARDED_FOR", forwarded.c_str(), 1);
  unsetenv("HTTP_CLIENT_IP");
  unsetenv("HTTP_FARLINK_TOKEN");
  unsetenv("REMOTE_PORT");
  unsetenv("HTTP_USER_AGENT");
  unsetenv("HTTP_REFERER");
  unsetenv("QUERY_STRING");
  unsetenv("USERNAME");
  setenv("REQUEST_METHOD", "GET", 1);
  setenv("HTTP_COOKIE", cookie_header.c_str(), 1);
  r.token_sent = (b1 & 0x80) != 0;
  if (r.token_sent)
    setenv("HTTP_X_VELK_TOKEN", kRequestToken, 1);
  else
    unsetenv("HTTP_X_VELK_TOKEN");
  static const int kUserSizes[] = {64, 1, 4, 16};
  const int user_size = kUserSizes[b2 & 3];

  if (!store.empty()) fuzz::WriteFile(store_path, store, 0600);
  const std::vector<fuzz::StoreLine> old_lines = fuzz::ReadStore(store);
  std::map<std::string, time_t> files = fuzz::MakeAccessFiles(access_dir, old_lines, ages);
  if (b2 & 4) {
    // An access-time file without its line (unless a line names it too),
    // fresh.
    fuzz::WriteFile(access_dir + "/orphan1", "", 0600);
    fuzz::SetAtime(access_dir + "/orphan1", time(nullptr));
    files = fuzz::AccessFiles(access_dir);
  }
  const std::vector<std::string> dir_before = fuzz::ListDir(dir);

  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, timeout, skip_ip, fuzz::kStoreName, "/app") != 1)
    fuzz::Fail(kTarget, "init failed");
  VelkCgiLoadInCookies(&ctx);
  const char* id = VelkCgiGetInCookies(&ctx, "id", nullptr);
  r.has_cookie = id != nullptr;
  if (id != nullptr) r.cookie = id;
  char client[46] = "";
  const bool has_client = VelkCgiGetRemoteIP(client, sizeof client) == 0;
  r.client = client;
  r.timeout = ctx.nTimeout;
  r.skip_ip = ctx.bSkipCheckIp;
  r.now = time(nullptr);

  std::vector<char> user(static_cast<size_t>(user_size), '\0');
  AuthRequest req{r.flags, r.read_only};
  const int result = VelkCgiIsAuthorized(&ctx, user.data(), user_size, &req, service);
  const time_t after = time(nullptr);
  VelkCgiFree(&ctx);
  const std::string user_text(user.data(), strnlen(user.data(), user.size()));
  const char* env_user = getenv("USERNAME");
  if (getenv("VELKCGI_FUZZ_TRACE") != nullptr)
    fprintf(stderr, "auth: cookie '%s' client '%s' result %d user '%s'\n", r.cookie.c_str(),
            r.client.c_str(), result, user_text.c_str());

  // The documented codes.
  if (result != 2 && result != 1 && result != -1 && result != -2 && result != -4 && result != -5 &&
      result != -7)
    fuzz::Fail(kTarget, "undocumented result " + std::to_string(result));
  if (!r.has_cookie && result != -5) fuzz::Fail(kTarget, "no cookie, result not -5");
  if (r.has_cookie && !has_client && result != -4)
    fuzz::Fail(kTarget, "no client address, result not -4");
  const bool swept = r.has_cookie && has_client && sweep_due;

  if (access((store_path + ".tmp").c_str(), F_OK) == 0) fuzz::Fail(kTarget, "temporary file left");
  for (const std::string& name : fuzz::ListDir(dir)) {
    bool known = name == fuzz::kStoreName || name == std::string(fuzz::kStoreName) + ".lock" ||
                 name == std::string(fuzz::kStoreName) + ".lock.writer" ||
                 name == std::string(fuzz::kStoreName) + ".access.time";
    for (const std::string& b : dir_before) known = known || b == name;
    if (!known) fuzz::Fail(kTarget, "file left in the session directory: " + name);
  }

  std::vector<Judged> judged;
  for (const fuzz::StoreLine& l : old_lines) judged.push_back(Judge(l, r, files));

  if ((result == 1 || result == 2)) {
    bool found = false;
    for (const Judged& j : judged) {
      if (!j.may_authorize || !j.priv || !j.token || j.code != result || j.alive == Alive::kNo)
        continue;
      std::string cut = j.name.substr(0, static_cast<size_t>(user_size - 1));
      if (cut == user_text && env_user != nullptr && j.name == env_user) found = true;
    }
    if (!found)
      fuzz::Fail(kTarget, "result " + std::to_string(result) + " as user '" + user_text +
                              "' without a record that allows it for cookie '" + r.cookie + "'");
  }
  if (result == -7) {
    bool found = false;
    for (const Judged& j : judged) found = found || (j.may_authorize && !j.token);
    if (!found) fuzz::Fail(kTarget, "-7 without a record that asks for a token");
  }
  // A sound record that is the only one of its identifier does authorize.
  if (r.has_cookie && has_client && fuzz::CountId(old_lines, r.cookie) == 1) {
    for (size_t i = 0; i < old_lines.size(); ++i) {
      const Judged& j = judged[i];
      if (!old_lines[i].sound || !j.may_authorize || !j.priv || j.alive != Alive::kYes) continue;
      int want = !j.role ? -2 : j.token ? j.code : -7;
      if (result != want)
        fuzz::Fail(kTarget, "a live sound record of '" + j.name + "' gave " +
                                std::to_string(result) + ", not " + std::to_string(want));
    }
  }

  // The store: untouched without a sweep; whole old lines after one.
  std::string now_text;
  bool has_store = fuzz::ReadFile(store_path, &now_text);
  if (!swept) {
    if ((has_store ? now_text : std::string()) != store || has_store != !store.empty())
      fuzz::Fail(kTarget, "a request that does not sweep changed the store");
  } else if (has_store && now_text != store) {
    if (!now_text.empty() && now_text.back() != '\n')
      fuzz::Fail(kTarget, "rewritten store does not end in a newline");
    size_t at = 0;
    for (const std::string& line : fuzz::SplitLines(now_text)) {
      while (at < old_lines.size() && !SameLine(old_lines[at], line, r.cookie)) ++at;
      if (at == old_lines.size())
        fuzz::Fail(kTarget, "rewritten store holds a line that is no old line: " + line);
      ++at;
    }
  }
  // Every other live session keeps its line and its access-time file.
  const std::vector<fuzz::StoreLine> new_lines = fuzz::ReadStore(has_store ? now_text : "");
  const std::map<std::string, time_t> files_after = fuzz::AccessFiles(access_dir);
  for (size_t i = 0; i < old_lines.size(); ++i) {
    const fuzz::StoreLine& l = old_lines[i];
    if (!l.sound || fuzz::CountId(old_lines, l.id) != 1) continue;
    if (judged[i].own) continue;  // the request's own session
    auto file = files.find(l.id);
    if (file == files.end()) continue;
    // Alive by its own time-out; whose user it is does not matter here.
    const bool alive = AliveOf(l.rec.get(), file->second, r) == Alive::kYes;
    if (!alive) continue;
    bool kept = false;
    for (const fuzz::StoreLine& n : new_lines) kept = kept || n.text == l.text;
    if (!kept) fuzz::Fail(kTarget, "live session '" + l.id + "' of another request lost its line");
    if (files_after.count(l.id) == 0)
      fuzz::Fail(kTarget, "live session '" + l.id + "' of another request lost its file");
  }
  if ((result == 1 || result == 2) && r.read_only == 0) {
    auto f = files_after.find(r.cookie);
    if (f == files_after.end() || f->second < r.now - 1 || f->second > after + 1)
      fuzz::Fail(kTarget, "the authorized session's access time was not refreshed");
  }
  return 0;
}
