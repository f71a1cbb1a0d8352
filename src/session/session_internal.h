// Internals of the session store that every part of the login subsystem
// shares: the record limits, the identifier alphabet, strict record parsing,
// lookups by exact identifier and access-time paths (the atomic rewrite and
// the trusted open are common/files.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/raii.h"
#include "velkcgi.h"

struct json_object;

namespace velk {

// A record's JSON text is at most this long: the scans read lines into 748
// bytes (text, newline, NUL). Longer lines are garbled lines, never records.
inline constexpr size_t kMaxRecordLen = 746;
// Session identifiers and request tokens are at most this long.
inline constexpr size_t kMaxSidLen = 99;
// The token of a session that has none.
inline constexpr const char* kNoToken = "--------";

// The record key of index 0..15 ("host", "name", "id", ...); nullptr above.
const char* RecordKeyName(unsigned int index);

// True when sid is a session identifier this library can have made: 1 to 99
// characters, each a letter, digit or ".", and neither "." nor "..". Only
// such a text may become part of a path (access-time files).
bool IsValidSid(const char* sid);
// The same for a text of known length (a NUL inside makes it invalid).
bool IsValidSid(std::string_view sid);

// Parses one store line strictly: the text (a trailing newline is allowed)
// must be one JSON object and nothing else, of at most kMaxRecordLen
// characters, in strict JSON (no single quotes, no comments, no trailing
// text). nullptr otherwise. The caller releases the object.
json_object* ParseRecordStrict(std::string_view line);

// The string value of key in record, nullptr when absent, not a string, or
// holding a NUL (whose C text would read as only its prefix).
const char* RecordString(json_object* record, const char* key);

// The valid identifier of a parsed record, else nullptr: "id" a string that
// is IsValidSid over its whole length, and "name" and "host", where the
// record has them, texts of the forms login writes (a name without control
// characters, an address of address characters). Every scan treats a
// record without one as a garbled line.
const char* RecordSid(json_object* record);

// Reads the next line of f into *line (without its newline), whatever its
// length. *overlong is set when the line holds more than kMaxRecordLen
// characters: such a line is one garbled line (never split in two). False
// at the end of the file.
bool ReadStoreLine(FILE* f, std::string* line, bool* overlong);

// Reads a store's lines from a descriptor in 64 KiB blocks: memory stays one
// block whatever the size of the store. A line longer than kMaxRecordLen is
// reported as overlong (one garbled line, never split in two).
class LineReader {
 public:
  explicit LineReader(int fd);
  // The next line without its newline, valid until the next call, and the
  // offset of its first byte in the file. False at the end of the file.
  bool Next(std::string_view* line, off_t* offset, bool* overlong);
  // A read failed (the lines so far are all there were to be read).
  bool failed() const { return failed_; }

 private:
  void Fill();
  void Emit(size_t stop, std::string_view* line, off_t* offset, bool* overlong);

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;   // first byte of the current line in buf_
  size_t end_ = 0;     // bytes held
  size_t search_ = 0;  // where the search for the next newline goes on
  off_t base_ = 0;     // file offset of buf_[0]
  bool eof_ = false;
  bool failed_ = false;
  bool skipping_ = false;  // inside an overlong line
  off_t skip_from_ = 0;
};

// Opens the session file (or another store file) read-only as a trusted
// file: no link followed, no FIFO waited on, a regular file of the
// effective user only (or of alsoOwner: a reader that raised itself to
// root also takes the store of the user it was).
UniqueFd OpenStoreFile(const char* path);
UniqueFd OpenStoreFile(const char* path, uid_t alsoOwner);

// The session file (or another store file) as a read stream, opened as
// OpenStoreFile does; null when it cannot be opened or is not trusted.
UniqueFile OpenStoreStream(const char* path);

// Appends line and a newline to the session file, creating it owner-only,
// never through a link and only to a regular file of the effective user.
// A short write is cut back, so no part of the line stays behind. False on
// failure (errno kept).
// at, when given, gets the offset of the line in the file.
bool AppendStoreLine(const char* path, std::string_view line, off_t* at = nullptr);

// The access-time files of the sessions, through their directory opened
// once (never through a link, and only as an owner-only directory of the
// effective user: its names are the sessions' identifiers). A file counts only as a regular file of
// the effective user; a link or anything else at a session's name is not its access time.
class AccessDir {
 public:
  explicit AccessDir(const char* dir);
  bool ok() const { return fd_.valid(); }
  // The file of sid (a valid identifier); false when absent or not trusted.
  bool Stat(const char* sid, struct stat* st) const;
  // Moves the file's access time to now. checked: Stat of this same name in
  // this directory has just accepted the file.
  bool Touch(const char* sid, bool checked = false) const;
  // Creates the file of sid owner-only (or takes the one there), its times
  // now.
  bool Create(const char* sid) const;
  // Removes whatever holds sid's name (a link itself, never its target).
  bool Remove(const char* sid) const;
  // The position of sid's line in the store as last seen (the file's
  // content), -1 when none is kept. Only a hint: the line found there must
  // be checked to be the session's. When st is given and the file is one
  // Stat would accept, its status (read without moving the access time) goes
  // there and *checked is set.
  off_t ReadHint(const char* sid, struct stat* st = nullptr, bool* checked = nullptr) const;
  void WriteHint(const char* sid, off_t at) const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The record of the session sid in the session file sessFile: the first
// line whose parsed "id" equals sid exactly. nullptr when sid is not a
// valid identifier, the file cannot be read, or there is no such record.
// Takes no lock. The caller releases the object. offset, when given, gets
// the position of the record's line.
json_object* FindRecordBySid(const char* sessFile, const char* sid, off_t* offset = nullptr);
// Searches the store open at fd (from its start) for the lines that hold
// needle, a block at a time: only those lines are handed to visit, with
// their offsets, until visit returns true (then true). Lines longer than a
// block are skipped whole.
bool SearchLines(int fd, std::string_view needle,
                 const std::function<bool(std::string_view line, off_t at)>& visit);

// The same on an open session file, read from its current position.
json_object* FindRecordBySidIn(int fd, const char* sid, off_t* offset = nullptr);

// The access-time file of sid in dir ("dir/sid"), or "" when sid is not a
// valid identifier (then no path must be built at all).
std::string AccessTimePath(const char* dir, const char* sid);

}  // namespace velk
