// The session store's owner: the one place that knows the store's files
// (session file, access-time directory, lock file and its gate, temporary
// file), how long and how fairly a request waits for the store, how the
// store is read, appended to and rewritten, and in which order a session's
// access-time file and its line change. Every family asks it; none opens
// the store or its lock itself.
//
// Readers take the lock shared and writers exclusively, through the gate
// of FairLock: a login or logout beside many page loads is not overtaken
// for ever. Reading takes no lock of its own; the caller holds the lock
// the consistency it needs asks for. Writing (Append, AddSession,
// EndSession, Filter, Begin/Commit) is for a caller that holds the lock
// exclusively.
//
// A session lives while its line is in the session file and its access-time
// file is there. The access-time file is made before the line is appended
// and removed before the line goes, so a process that dies between the two
// leaves at most a line without its file (dropped by the next scan) or a
// file without a line (removed by the next sweep), never a session half
// made that authorizes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/lock.h"
#include "common/raii.h"
#include "session/session_internal.h"
#include "velkcgi.h"

struct json_object;

namespace velk::session {

// How long a request waits for the store's lock at most.
inline constexpr int kStoreWaitMs = 60000;

// A held lock on the store; letting go of it (reset, or its end) releases it.
using StoreLock = FairLock;

// The names of the files of the store whose session file is file: its
// access-time directory, its lock file and its temporary file.
struct StoreNames {
  std::string file, access, lock, tmp;
};
StoreNames NamesOf(const std::string& file);

// The access-time directory at dir holds files named by the sessions'
// identifiers, so whoever can list it can take over every session: a
// directory of ours that group or others may use is made owner-only (and
// logged); one of another user, or a link, is logged as refused (the store
// never uses it: AccessDir). False when the directory could not be opened;
// with quietIfUnopened that is not logged (the caller makes it, say).
bool KeepAccessDirPrivate(const char* dir, bool quietIfUnopened = false);

class Store {
 public:
  // The store named by the context's paths (VelkCgiSetSessionParamEx).
  explicit Store(const CgiContext* ctx);
  // The store whose session file is sessFile, its lock file lockFile (by
  // default the session file's name with ".lock"), the other files named
  // from the session file as the context names them.
  explicit Store(const char* sessFile, const char* lockFile = nullptr);

  // The store has a session file name at all.
  bool named() const { return !file_.empty(); }
  const char* file() const { return file_.c_str(); }
  const char* access_dir() const { return access_.c_str(); }

  // Takes the store's lock (0), or kLockTimedOut / kLockNoFile. A shared
  // lock needs only read access to the lock file; on a read-only file
  // system without one it is given unlocked (nothing can change there).
  int Share(StoreLock* out, int waitMs = kStoreWaitMs) const;
  int Exclude(StoreLock* out, int waitMs = kStoreWaitMs) const;

  // The session file opened for reading as a trusted file (errno ENOENT
  // when it is absent or not to be trusted); alsoOwner: a reader that
  // raised itself to root also takes the store of the user it was.
  UniqueFd Open() const;
  UniqueFd Open(uid_t alsoOwner) const;
  UniqueFile Stream() const;
  // The record of the session sid (exact "id"), or nullptr; at, when
  // given, gets its line's offset. The caller releases the object.
  json_object* Find(const char* sid, off_t* at = nullptr) const;
  // The same in a store already open (read from its start).
  static json_object* FindIn(int fd, const char* sid, off_t* at = nullptr);
  // The access-time directory, opened.
  AccessDir Access() const { return AccessDir(access_.c_str()); }

  // Appends line (without its newline) to the session file.
  bool Append(std::string_view line, off_t* at = nullptr) const;
  // A new session: its access-time file, then its line. On failure nothing
  // of it stays. 1, or 0 when the access-time file (-1) or the line (-2)
  // could not be made: the result says which.
  int AddSession(const char* sid, std::string_view line) const;
  // Ends the session sid: its access-time file goes, then its line (every
  // other line stays exactly as it is). 1 when it was there, 0 when no line
  // is the session's, -1 when the line could not be removed (the session,
  // without its access-time file, no longer authorizes).
  int EndSession(const char* sid) const;

  // What a filtered rewrite does with a line.
  enum class Fate {
    kKeep,  // stays as it was read
    kDrop,  // goes
    kEnd,   // goes, and its session's access-time file before it
  };
  enum class Rewritten { kDone, kUnchanged, kUnreadable, kUnwritable };
  // Reads the session file line by line (each whole, whatever its length,
  // without its newline) and hands each to judge with the access-time
  // directory; when some line goes, the session file is replaced by the
  // lines kept. kUnchanged when every line stayed (nothing is written).
  Rewritten Filter(
      const std::function<Fate(std::string_view line, const AccessDir& access)>& judge) const;

  // A replacement of the session file written as a stream through the
  // temporary file: Begin opens it anew, Commit renames it over the session
  // file and sets the session file's mode (with syncDir false the caller
  // syncs the directory later, SyncDirectoryOf(file())). Commit gives
  // AtomicWriter's steps (0, 2 or 3).
  // ownFile: through a temporary file of its own (the store's name and
  // ".shift") instead of the store's, which a sweep may hold prepared between
  // its two locks. Only the holder of the exclusive lock writes it, so one
  // left by a writer that was killed is replaced by the next.
  bool Begin(AtomicWriter* out, bool ownFile = false) const;
  int Commit(AtomicWriter* out, bool syncDir = true) const;
  // The session file replaced by content: 0, or the step that failed (1
  // open, 2 write, 3 rename).
  int Replace(std::string_view content) const;

 private:
  int Lock(LockMode mode, StoreLock* out, int waitMs) const;
  void KeepPrivate() const;

  std::string file_;
  std::string access_;
  std::string lock_;
  std::string gate_;
  std::string tmp_;
};

// Reads the next line of f, whatever its length, into *line without its
// newline; false at the end of the file.
bool ReadWholeLine(FILE* f, std::string* line);

}  // namespace velk::session
