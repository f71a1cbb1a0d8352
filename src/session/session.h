// The session records inside the library (include/velkcgi/session.h,
// without the C edge): what the exports of the same names do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velkcgi.h"

struct json_object;

namespace velk::session {

class Store;

// The keys of a record, numbered as the C interface numbers them
// (VELKCGI_SESS_HOST to VELKCGI_SESS_DURATION).
enum class Key : unsigned {
  kHost = VELKCGI_SESS_HOST,
  kName,
  kId,
  kConnTime,
  kLastUpdate,
  kPos,
  kRemember,
  kVelkToken,
  kSkipCheckIp,
  kUserType,
  kUid,
  kGid,
  kWebApi,
  kApp,
  kExtra,
  kDuration,
};
static_assert(static_cast<unsigned>(Key::kVelkToken) == VELKCGI_SESS_VELKTOKEN, "key numbers");
static_assert(static_cast<unsigned>(Key::kDuration) == VELKCGI_SESS_KEY_MAX, "key numbers");

// The value of key in record as text: a number in decimal ("%d", "%lf"), a
// boolean as 1 or 0, an object or array as its JSON, a string up to a NUL
// inside it, null as empty. Nothing when the record has no such key.
std::optional<std::string> RecordValue(json_object* record, Key key);
// The value of key in the record of the session sid (exact "id") as json-c
// writes it as text (a boolean as true or false), null as empty. Nothing
// when no record is the session's or it has no such key. The caller holds
// the store's lock as the reading needs it.
std::optional<std::string> RecordValue(const Store& store, std::string_view sid, Key key);

int JsonRecordInit(json_object** record, const char* text);
int JsonRecordParse(json_object* record, const char** host, const char** name, const char** id,
                    const char** pos, const char** remember);
int JsonRecordAdd(json_object* record, const char* host, const char* name, const char* id,
                  const char* pos, const char* remember, const char* velktoken);
int JsonRecordAddOptions(json_object* record, CgiContext* ctx);
int JsonRecordUpdate(json_object* record, unsigned int index, const char* text);

}  // namespace velk::session
