// The fuzz targets' own reading of a session store, kept apart from the
// library's: which lines are records, which identifiers they carry (byte for
// byte, a NUL included), which of them are sound sessions that every
// operation must keep, and the fixture (users, privileges, access-time files
// of mixed age) the store targets run in.
#pragma once

#include <json-c/json.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

inline constexpr const char* kSessionDir = "/usr/velk/etc/private/session";
inline constexpr const char* kStoreName = "current.users";
inline constexpr const char* kSweepMarker = "/tmp/.sess.timeout.check";

struct JsonDeleter {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonDeleter>;

// One line of the store as the target reads it.
struct StoreLine {
  std::string text;  // without its newline
  Json rec;          // the JSON object of the line (strict JSON), else null
  bool id_string = false;
  std::string id;  // the "id" string, every byte of it
  // A record this library writes: at most 700 characters, a strict JSON
  // object whose values are all strings without NUL, with "host", "name",
  // "id" and "pos", an identifier of the identifier alphabet, a name without
  // control characters and an address of address characters.
  bool sound = false;
};

// The lines of a store text as the scans count them: split at each newline,
// a last piece without one is a line too.
std::vector<std::string> SplitLines(const std::string& text);

// A user name as login writes it (1 to 255 characters, no control
// character) and a client address (1 to 45 letters, digits or ".:%-_").
bool SoundName(const std::string& n);
bool SoundHost(const std::string& h);

// True when the "name" and "host" of rec, where present, are of those
// forms.
bool NameAndHostSound(json_object* rec);

// A line that every operation takes for a session: a record of at most 746
// characters whose "id" is of the identifier alphabet over its whole length
// and whose "name" and "host", where present, are a name and an address as
// login writes them. Every other line is garbled.
bool IsSession(const StoreLine& l);

// Reads every line of text.
std::vector<StoreLine> ReadStore(const std::string& text);

// The string value of key, every byte of it; false when absent or no string.
bool StringValue(json_object* rec, const char* key, std::string* out);

// 1 to 99 letters, digits or ".", and neither "." nor "..".
bool ValidSid(const std::string& sid);

// True when some string value of the record holds a NUL byte.
bool HasNulValue(json_object* rec);

// Users: "admin" (administrators' group), "alice", "bob", "olduser" (account
// expired); "ghost" has no account. Privileges: admin every application
// from anywhere; alice the audio application; bob the file manager from
// 10.0.0.2 only.
void WriteWorld(const std::string& root);
bool LiveUser(const std::string& name);
bool IsAdmin(const std::string& name);
bool HasAppPriv(const std::string& name, const char* app, const std::string& host);

// Empties the session directory, makes the access-time directory again, and
// removes the sweep marker. Returns the session directory.
std::string ResetStore(const std::string& root);

// Ages an access-time file may have, by class: 0 no file; the others are
// 30 seconds off every whole minute, so no time-out in minutes (nor the three
// hours of the connection list) lies within 30 seconds of one of them.
bool AgeOf(unsigned char cls, long* age_s);

// Creates the access-time file of every line with a valid identifier, aged
// by ages[i] for line i (class 1 when ages is shorter); later lines of the
// same identifier decide. Returns identifier -> access time of the files
// made.
std::map<std::string, time_t> MakeAccessFiles(const std::string& access_dir,
                                              const std::vector<StoreLine>& lines,
                                              const std::string& ages);

// Identifier -> access time of the files in the access-time directory.
std::map<std::string, time_t> AccessFiles(const std::string& access_dir);

// The number of parsed lines whose "id" string is id.
int CountId(const std::vector<StoreLine>& lines, const std::string& id);

// The library's rendering of key index of rec into a buffer of size bytes
// (VelkCgiJsonRecordGet), "" when absent; *present tells which.
std::string Rendered(json_object* rec, unsigned index, int size, bool* present = nullptr);

// True when the "id", "name" or "host" string of rec holds a NUL byte: such a
// record is a garbled line to every operation.
bool NulInKey(json_object* rec);

}  // namespace fuzz
