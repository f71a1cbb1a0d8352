// The file a copy stores into, and the folder it lies in. Upload targets
// lie in shares that their uploaders can write, while the copy often runs
// as root: every step after the folder was opened (create, append, link,
// rename, remove) goes through that folder's descriptor, which was opened
// without following a symbolic link anywhere on its path, and a name is
// removed only while it still names the file this copy wrote.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/raii.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {

// Opens the folder dir for reading, following no symbolic link in any
// component (openat2 with RESOLVE_NO_SYMLINKS; where the kernel lacks
// openat2, or walk is true, one openat with O_NOFOLLOW per component).
// -1 and errno: ELOOP when a component is a link.
int OpenFolderNoLinks(const char* dir, bool walk = false);

// An unpredictable name for a new file: "upload_tmp." and 16 hex digits
// from getrandom. false (errno set) when no random bytes could be had.
bool RandomTempName(std::string* name);

// A stored file's name in its folder, noted when its copy ends (see
// TargetFile::Note), so that a later failure of the same request removes it
// only from that folder and only while the name still refers to that file.
class StoredName {
 public:
  // Removes the name if it still refers to the file noted, else leaves it
  // and logs.
  void Remove() const;

 private:
  friend class TargetFile;
  std::string path_;
  std::string base_;
  std::shared_ptr<const UniqueFd> dir_;  // shared by the names of one folder
  struct stat noted_ = {};
};

// How a new target file is made.
enum class NewFile {
  kUnnamedFirst,  // O_TMPFILE, given its name once complete; a random name
                  // where the file system has no unnamed files
  kNamedOnly,     // always the random name (what such a file system gets)
};

class TargetFile {
 public:
  explicit TargetFile(std::string path, NewFile how = NewFile::kUnnamedFirst)
      : path_(std::move(path)), how_(how) {}
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  // Unless the copy was kept: what this copy made is removed (an unnamed
  // file simply goes with its descriptor; a named one only while its name
  // still refers to it).
  ~TargetFile();

  // Opens the folder of the path (once; later calls reuse it). false and
  // errno.
  bool OpenFolder();
  // Status of what the path names now, without following a link (the
  // existence test of a slice file). -1 and errno.
  int StatName(struct stat* st);

  // Opens the target: a slice file for appending (it must exist, be a
  // regular file of this process's effective user and no link), else a new
  // file that receives the path's name only in Commit (mode 0666 under the
  // process's file-creation mask), after the name's old entry in the folder
  // was removed. -1 and errno; a file that could not be opened is not
  // removed later.
  int Open(bool append);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  // The size of the file when it was opened (a slice file's pieces so far).
  uint64_t OpenedSize() const { return static_cast<uint64_t>(opened_.st_size); }

  // Syncs the data (code per the fsync table on failure, logged).
  bool Sync(UploadStatus* status);
  // The end of a stored copy: the data synced, a new file given the path's
  // name (replacing what the name held), the folder synced. false with
  // code set and logged. A file that fails later is still removed.
  bool Commit(UploadStatus* status);

  // The name was filled by someone else (the caller's transfer routine):
  // the folder is opened and the name removed beforehand (unless append);
  // a failure removes what regular file the name holds then.
  bool ForeignFill(bool append);

  // The file stays when this object goes.
  void Keep() { state_ = State::kKept; }
  // Notes the (committed) file's name and folder in *stored, sharing the
  // folder's descriptor with `sibling` when that names a file of the same
  // folder. false when the descriptor cannot be duplicated.
  bool Note(StoredName* stored, const StoredName* sibling = nullptr) const;
  // Closes the descriptor now (a file not committed still goes with the
  // object: the name's identity was noted when it was opened).
  void Close() { fd_.reset(); }

 private:
  enum class State {
    kNone,      // nothing opened
    kUnnamed,   // an O_TMPFILE file without a name
    kTempName,  // a new file under temp_ until Commit
    kNamed,     // the file is under base_ (a slice file, or committed)
    kForeign,   // base_ filled by the caller's routine
    kKept,
  };
  int OpenNew();
  bool Publish();
  // Removes name from the folder if it still refers to the opened file.
  void RemoveIfOurs(const std::string& name);

  std::string path_;
  NewFile how_;
  UniqueFd dir_;
  std::string base_;  // the last component of path_
  std::string temp_;  // kTempName: the random name in the folder
  UniqueFd fd_;
  struct stat opened_ = {};
  State state_ = State::kNone;
  bool synced_ = false;
};

// Splits path into its folder ("." or "/" where it names none) and its
// last component. false (errno EISDIR) when the last component is empty,
// "." or "..".
bool SplitPath(const std::string& path, std::string* folder, std::string* base);

// The target as the copies compose it: the slice file for a slice target,
// else the path given, cut to the 4,096-byte buffer of the copies.
std::string TargetPath(const char* path);

// fsync of a descriptor with the copies' codes and message (path names it).
bool SyncFile(int fd, const char* path, UploadStatus* status);

// Removes, once per process and folder, the temporary files of earlier
// uploads ("upload_tmp.*", regular files of this user) in the folder open
// as dirfd (named dir) that have not been written to for longer than the
// limit (the system setting "upload_tmp_max_hours" of velkinfo.conf,
// default 24; 0 turns it off): what a copy killed without warning left
// where unnamed files cannot be made.
void SweepStaleTemporaries(int dirfd, const std::string& dir);

}  // namespace upload
}  // namespace velk
