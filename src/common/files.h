// Files in directories others can write, and files replaced whole: the
// trusted open, the atomic replacement, the directory sync, and the
// comparison of secrets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/raii.h"

namespace velk {

// A replacement of a file written as a stream: Open creates tmpPath
// anew (owner-only, never through a link), Write appends, Commit syncs it,
// renames it over path and syncs the directory. A writer not committed
// removes its temporary file. Each returns false on failure (errno kept).
class AtomicWriter {
 public:
  AtomicWriter() = default;
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;
  bool Open(const char* tmpPath);
  bool Write(std::string_view data);
  // Puts what was written so far on disk; writing may go on after.
  bool Sync();
  // The temporary file's name still names the file written (no other
  // writer replaced or removed it meanwhile).
  bool Intact() const;
  // 0, or the step that failed: 2 write (or sync), 3 rename.
  // With syncDir false the caller syncs the directory (SyncDirectoryOf),
  // e.g. after letting go of a lock.
  int Commit(const char* path, bool syncDir = true);

 private:
  bool Flush();
  UniqueFd fd_;
  std::string tmp_;
  std::string buf_;
  bool failed_ = false;
  bool dirty_ = false;  // written since the last sync
};

// Puts the directory entry of path (a rename into it) on disk.
void SyncDirectoryOf(const char* path);

// Opens path (O_RDONLY, or flags) without following a symbolic link at its
// last component and without blocking on a FIFO, and keeps it only when it
// is a regular file owned by the effective user. -1 otherwise (errno ENOENT
// for "absent or not trusted"). Use it for files in "/tmp" and other
// directories others can write.
int OpenTrusted(const char* path, int flags = 0);
// The same, also keeping a file owned by alsoOwner (a reader raised to root
// that also takes the files of the user it was).
int OpenTrustedOf(const char* path, int flags, uid_t alsoOwner);
// OpenTrusted that also gives the opened file's status (the fstat its check
// made) into *st.
int OpenTrustedStat(const char* path, struct stat* st);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(const char* a, const char* b);

}  // namespace velk
