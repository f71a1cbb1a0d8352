// The session record: one JSON object per line of the session file, read
// and written through json-c.
#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/edge.h"
#include "common/log.h"
#include "common/platform_ptr.h"
#include "common/raii.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Converts session records between JSON text and json-c objects, decides which lines count as
// records, and hands their fields to C callers. A store line passes ParseRecordStrict, which
// limits and parses it, and then RecordSid, which checks the identifier, name and host. Numeric
// keys are turned into names through kKeys, so each use of an index checks it against
// VELKCGI_SESS_KEY_MAX first. The const char* results point into the record and last only while it
// does, whereas RecordValue returns copies. The exports at the end only forward through Edge, with
// 0 as the failure value.
constexpr const char* kSrc = "velkjson";

// (The names are stored in the table, not pointed to: a table of pointers
// is relocated, and its page written, in every process that loads the library.)
constexpr char kKeys[][12] = {
    "host",        "name",     "id",  "connTime", "lastUpdate", "pos", "remember", "velktoken",
    "skipCheckIp", "userType", "uid", "gid",      "webapi",     "app", "extra",    "duration"};
// This checks the count only. The order must follow enum Key in session.h as well, since the enum
// value is the index. Each name has 11 characters at most, as "skipCheckIp" has, to leave room for
// the NUL.
static_assert(sizeof kKeys / sizeof kKeys[0] == VELKCGI_SESS_KEY_MAX + 1, "sixteen keys");

using Json = velk::JsonPtr;
struct TokDelete {
  void operator()(json_tokener* t) const { json_tokener_free(t); }
};

// Strict JSON (RFC 8259): json-c's default parser also takes single-quoted
// strings and ignores whatever follows the first value, which would let a
// value that holds quotes plant a second record inside one line.
json_object* ParseStrict(const char* text, size_t len) {
  std::unique_ptr<json_tokener, TokDelete> tok(json_tokener_new());
  if (!tok) return nullptr;
  json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
  // json-c reads the whole length it is given; a NUL inside counts as text.
  json_object* obj = json_tokener_parse_ex(tok.get(), text, static_cast<int>(len));
  // Text that ends too early, such as an object without its closing brace, is reported as
  // "continue" and not as success, so it is refused here too.
  if (json_tokener_get_error(tok.get()) != json_tokener_success) {
    json_object_put(obj);
    return nullptr;
  }
  // The value must end where the text ends: in {"a":1}{"b":2} the first object ends at 7 of 14
  // characters.
  if (json_tokener_get_parse_end(tok.get()) != len) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

// Gives the shortened length and leaves the text alone: "{}\r\n" goes from 4 to 2. Text of nothing
// but white space gives 0, which callers must handle before parsing.
size_t WithoutTrailingSpace(const char* text, size_t len) {
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' ||
                     text[len - 1] == '\t')) {
    --len;
  }
  return len;
}

// size includes the NUL: "hello" into 4 bytes becomes "hel". The caller is not told of the cut.
void CopyCut(char* buf, int size, const char* text) {
  if (size < 1) return;
  snprintf(buf, static_cast<size_t>(size), "%s", text);
}

// Text as snprintf formats it, however long.
template <typename T>
std::string Formatted(const char* format, T value) {
  // The first call only measures. For 12 it returns 2, so out gets 3 bytes, the last for the NUL
  // that snprintf writes and pop_back then drops.
  int n = snprintf(nullptr, 0, format, value);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  snprintf(out.data(), out.size(), format, value);
  out.pop_back();
  return out;
}

// A value of a record as text (RecordValue).
std::string Rendered(json_object* v) {
  const char* text = nullptr;
  switch (json_object_get_type(v)) {
    case json_type_null:
      return std::string();
    case json_type_boolean:
      return json_object_get_boolean(v) ? "1" : "0";
    case json_type_double:
      return Formatted("%lf", json_object_get_double(v));
    case json_type_int:
      return Formatted("%d", json_object_get_int(v));
    case json_type_object:
    case json_type_array:
      text = json_object_to_json_string(v);
      break;
    case json_type_string:
      text = json_object_get_string(v);
      break;
  }
  return text != nullptr ? text : "";
}

}  // namespace

namespace velk {

const char* RecordKeyName(unsigned int index) {
  return index <= VELKCGI_SESS_KEY_MAX ? kKeys[index] : nullptr;
}

json_object* ParseRecordStrict(std::string_view line) {
  size_t len = WithoutTrailingSpace(line.data(), line.size());
  // The length is taken after trimming, so the newline does not count towards the limit. The limit
  // also keeps the cast to int in ParseStrict exact.
  if (len == 0 || len > kMaxRecordLen || memchr(line.data(), '\0', len) != nullptr) return nullptr;
  json_object* obj = ParseStrict(line.data(), len);
  // ParseStrict takes any JSON value, so an array or a bare string has to be turned away here. The
  // text null parses to a null pointer and thus reads as a failure as well.
  if (obj != nullptr && !json_object_is_type(obj, json_type_object)) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

namespace {

// A client address as text (IPv4 dotted, IPv6 with a zone) fits 46 bytes.
constexpr size_t kMaxHostLen = 45;
constexpr size_t kMaxNameLen = 255;

// The whole string value of key, embedded NULs included; false when the
// key is absent or its value not a string.
bool StringValue(json_object* record, const char* key, std::string_view* out) {
  json_object* v = nullptr;
  if (record == nullptr || !json_object_object_get_ex(record, key, &v)) return false;
  if (!json_object_is_type(v, json_type_string)) return false;
  *out = std::string_view(json_object_get_string(v),
                          static_cast<size_t>(json_object_get_string_len(v)));
  return true;
}

// A user name: text without control characters (NUL among them).
bool IsSoundName(std::string_view n) {
  if (n.empty() || n.size() > kMaxNameLen) return false;
  // The bytes must be unsigned: as signed characters, those of a UTF-8 name from 0x80 up would be
  // negative and fail the test against 0x20.
  for (unsigned char c : n) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Covers both address forms, with ":" for IPv6 and "%" for its zone. Only the characters are
// checked, not whether they form an address.
bool IsHostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == ':' || c == '%' || c == '-' || c == '_';
}

bool IsSoundHost(std::string_view h) {
  if (h.empty() || h.size() > kMaxHostLen) return false;
  for (unsigned char c : h) {
    if (!IsHostChar(c)) return false;
  }
  return true;
}

// Absent, or present as a string that passes sound.
bool AbsentOr(json_object* record, const char* key, bool (*sound)(std::string_view)) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(record, key, &v)) return true;
  std::string_view text;
  return StringValue(record, key, &text) && sound(text);
}

}  // namespace

const char* RecordString(json_object* record, const char* key) {
  std::string_view v;
  if (!StringValue(record, key, &v) || v.find('\0') != std::string_view::npos) return nullptr;
  return v.data();
}

// IsValidSid sees the whole length, so the C text returned is the complete identifier. StringValue
// also turns away a null record before AbsentOr would use it.
const char* RecordSid(json_object* record) {
  std::string_view id;
  if (!StringValue(record, "id", &id) || !IsValidSid(id)) return nullptr;
  if (!AbsentOr(record, "name", IsSoundName) || !AbsentOr(record, "host", IsSoundHost))
    return nullptr;
  return id.data();
}

}  // namespace velk

namespace velk::session {

std::optional<std::string> RecordValue(json_object* record, Key key) {
  json_object* v = nullptr;
  // The key can be a plain number cast to Key, as in JsonRecordGetBySID, so the enum type alone
  // does not keep the index inside the table.
  if (record == nullptr || static_cast<unsigned>(key) > VELKCGI_SESS_KEY_MAX ||
      !json_object_object_get_ex(record, kKeys[static_cast<unsigned>(key)], &v))
    return std::nullopt;
  return Rendered(v);
}

std::optional<std::string> RecordValue(const Store& store, std::string_view sid, Key key) {
  // Checking first means the identifier holds no NUL, so the C string passed to Find is all of it.
  if (!IsValidSid(sid) || static_cast<unsigned>(key) > VELKCGI_SESS_KEY_MAX) return std::nullopt;
  Json record(store.Find(std::string(sid).c_str()));
  json_object* v = nullptr;
  if (!record || !json_object_object_get_ex(record.get(), kKeys[static_cast<unsigned>(key)], &v))
    return std::nullopt;
  const char* text = json_object_get_string(v);
  return std::string(text != nullptr ? text : "");
}

// On entry *record must be null or an object the caller owns, because it is released here. The
// result 1 says only that the parameters were good: empty or malformed text gives 1 with *record
// null, so callers must look at both.
int JsonRecordInit(json_object** record, const char* text) {
  if (record == nullptr || text == nullptr) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  if (*record != nullptr) {
    json_object_put(*record);
    *record = nullptr;
  }
  size_t len = WithoutTrailingSpace(text, strlen(text));
  *record = len == 0 ? nullptr : ParseStrict(text, len);
  return 1;
}

// The four required keys must exist even where the caller passes a null place for them. They are
// filled in order, so when "pos" is missing, host, name and id have already been written although
// 0 is returned.
int JsonRecordParse(json_object* record, const char** host, const char** name, const char** id,
                    const char** pos, const char** remember) {
  if (record == nullptr) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  struct Want {
    const char* key;
    const char** place;
  } required[] = {{"host", host}, {"name", name}, {"id", id}, {"pos", pos}};
  for (const Want& w : required) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(record, w.key, &v)) {
      velk::LogError("%s:%d %s (%d) json_object_object_get_ex failed.", kSrc, __LINE__,
                     "VelkCgiJsonRecordParse", __LINE__);
      return 0;
    }
    if (w.place != nullptr) *w.place = json_object_get_string(v);
  }
  if (remember != nullptr) {
    json_object* v = nullptr;
    *remember =
        json_object_object_get_ex(record, "remember", &v) ? json_object_get_string(v) : nullptr;
  }
  return 1;
}

// A null text skips its field, which lets a caller set only some of them; a key already there is
// replaced. If adding fails, the fields added before it stay.
int JsonRecordAdd(json_object* record, const char* host, const char* name, const char* id,
                  const char* pos, const char* remember, const char* velktoken) {
  if (record == nullptr) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  struct Field {
    const char* key;
    const char* text;
  } fields[] = {{"host", host}, {"name", name},         {"id", id},
                {"pos", pos},   {"remember", remember}, {"velktoken", velktoken}};
  for (const Field& f : fields) {
    if (f.text == nullptr) continue;
    if (json_object_object_add(record, f.key, json_object_new_string(f.text)) != 0) return 0;
  }
  return 1;
}

// Having no options is a success. An option that cannot be added makes the result 0, but the
// remaining ones are still tried, so the record may be partly extended.
int JsonRecordAddOptions(json_object* record, CgiContext* ctx) {
  if (record == nullptr || ctx == nullptr) return 0;
  if (ctx->phOption == nullptr) return 1;
  ListPtr keys;
  if (EnumKeysInto(ctx->phOption, &keys) < 0) return 0;
  int ok = 1;
  for (int i = 0; keys != nullptr && i < keys->nItem; ++i) {
    const char* key = keys->pszItem[i];
    const char* value = VLIBCSzHashGetValue(ctx->phOption, key);
    if (key == nullptr || *key == '\0' || value == nullptr) continue;
    if (json_object_object_add(record, key, json_object_new_string(value)) != 0) ok = 0;
  }
  return ok;
}

// The value goes in as a JSON string whatever the field held before: updating "uid" with "1026"
// leaves a text there, not a number.
int JsonRecordUpdate(json_object* record, unsigned int index, const char* text) {
  if (record == nullptr || text == nullptr || index > VELKCGI_SESS_KEY_MAX) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  return json_object_object_add(record, kKeys[index], json_object_new_string(text)) == 0 ? 1 : 0;
}

}  // namespace velk::session

namespace {

using velk::session::Key;
using velk::session::RecordValue;
using velk::session::Store;

// The buffer forms of RecordValue, for the exports: the text cut to the
// buffer, 1 when the value is there.
int JsonRecordGet(json_object* record, unsigned int index, char* buf, int size) {
  if (record == nullptr || index > VELKCGI_SESS_KEY_MAX) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  json_object* v = nullptr;
  if (!json_object_object_get_ex(record, kKeys[index], &v)) return 0;
  // Without a usable buffer the call is a pure test of whether the key exists.
  if (buf == nullptr || size < 1) return 1;
  // A null value leaves the caller's buffer as it was.
  if (json_object_get_type(v) != json_type_null) CopyCut(buf, size, Rendered(v).c_str());
  return 1;
}

// Unlike JsonRecordGet, this needs a buffer, and a null value clears it, since RecordValue has
// already made it an empty text.
int JsonRecordGetBySID(CgiContext* ctx, const char* sid, unsigned int index, char* buf, int size) {
  if (ctx == nullptr || sid == nullptr || buf == nullptr || index > VELKCGI_SESS_KEY_MAX) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  // The temporary Store lives until the end of this statement; value is a copy and does not depend
  // on it.
  std::optional<std::string> value = RecordValue(Store(ctx), sid, static_cast<Key>(index));
  if (!value) return 0;
  CopyCut(buf, size, value->c_str());
  return 1;
}

}  // namespace

extern "C" int VelkCgiJsonRecordInit(json_object** record, const char* text) {
  // __func__ is evaluated here, outside the lambda, and so names the export; inside the lambda it
  // would name the call operator.
  return velk::Edge(0, __func__, [&] { return velk::session::JsonRecordInit(record, text); });
}

extern "C" int VelkCgiJsonRecordParse(json_object* record, const char** host, const char** name,
                                      const char** id, const char** pos, const char** remember) {
  return velk::Edge(0, __func__, [&] {
    return velk::session::JsonRecordParse(record, host, name, id, pos, remember);
  });
}

extern "C" int VelkCgiJsonRecordGet(json_object* record, unsigned int index, char* buf, int size) {
  return velk::Edge(0, __func__, [&] { return JsonRecordGet(record, index, buf, size); });
}

// 0 covers bad parameters, an unknown session and a missing key alike; callers cannot tell them
// apart.
extern "C" int VelkCgiJsonRecordGetBySID(CgiContext* ctx, const char* sid, unsigned int index,
                                         char* buf, int size) {
  return velk::Edge(0, __func__, [&] { return JsonRecordGetBySID(ctx, sid, index, buf, size); });
}

extern "C" int VelkCgiJsonRecordAdd(json_object* record, const char* host, const char* name,
                                    const char* id, const char* pos, const char* remember,
                                    const char* velktoken) {
  return velk::Edge(0, __func__, [&] {
    return velk::session::JsonRecordAdd(record, host, name, id, pos, remember, velktoken);
  });
}

extern "C" int VelkCgiJsonRecordAddOptions(json_object* record, CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::session::JsonRecordAddOptions(record, ctx); });
}

// Changes only the object in memory; nothing is written to the session file here.
extern "C" int VelkCgiJsonRecordUpdate(json_object* record, unsigned int index, const char* text) {
  return velk::Edge(0, __func__,
                    [&] { return velk::session::JsonRecordUpdate(record, index, text); });
}
