// The session store's owner (store.h).
#include "session/store.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/log.h"
#include "common/raii.h"

namespace velk::session {
namespace {

constexpr const char* kSrc = "login";

std::string TextOf(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The gate beside a lock file (FairLock).
std::string GateOf(const std::string& lock) { return lock.empty() ? lock : lock + ".writer"; }

// The identifier of a line's record, when it is a sound record.
std::string SidOfLine(std::string_view line) {
  if (line.size() > kMaxRecordLen) return std::string();
  JsonPtr record(ParseRecordStrict(line));
  const char* sid = record ? RecordSid(record.get()) : nullptr;
  return sid != nullptr ? std::string(sid) : std::string();
}

}  // namespace

Store::Store(const CgiContext* ctx)
    : file_(ctx != nullptr ? TextOf(ctx->szSessFile) : std::string()),
      access_(ctx != nullptr ? TextOf(ctx->szAccessTimeDir) : std::string()),
      lock_(ctx != nullptr ? TextOf(ctx->szLockFile) : std::string()),
      gate_(GateOf(lock_)),
      tmp_(ctx != nullptr ? TextOf(ctx->szTmpFile) : std::string()) {}

StoreNames NamesOf(const std::string& file) {
  return StoreNames{file, file + ".access.time", file + ".lock", file + ".tmp"};
}

bool KeepAccessDirPrivate(const char* dir, bool quietIfUnopened) {
  UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && quietIfUnopened) return false;
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) {
    LogError(
        "%s:%d access-time directory %s refused: it must be a directory of uid %u (not a link)",
        kSrc, __LINE__, dir, static_cast<unsigned>(geteuid()));
    return static_cast<bool>(fd);
  }
  if ((st.st_mode & 077) == 0) return true;
  if (fchmod(fd.get(), 0700) != 0) {
    LogError("%s:%d access-time directory %s: chmod 0700 failed, reason=%m", kSrc, __LINE__, dir);
    return true;
  }
  LogError("%s:%d access-time directory %s was open to others (mode %04o): now 0700", kSrc,
           __LINE__, dir, static_cast<unsigned>(st.st_mode & 07777));
  return true;
}

Store::Store(const char* sessFile, const char* lockFile) {
  if (sessFile == nullptr || *sessFile == '\0') return;
  StoreNames names = NamesOf(sessFile);
  file_ = std::move(names.file);
  access_ = std::move(names.access);
  lock_ = lockFile != nullptr ? std::string(lockFile) : std::move(names.lock);
  gate_ = GateOf(lock_);
  tmp_ = std::move(names.tmp);
}

int Store::Lock(LockMode mode, StoreLock* out, int waitMs) const {
  if (lock_.empty()) return kLockNoFile;
  return LockFairly(lock_.c_str(), gate_.c_str(), mode, waitMs, out);
}

int Store::Share(StoreLock* out, int waitMs) const {
  int rc = Lock(LockMode::kShared, out, waitMs);
  if (rc == 0 && out->unlocked())
    LogError("%s:%d the session store is read-only and has no lock file: read without it", kSrc,
             __LINE__);
  return rc;
}

int Store::Exclude(StoreLock* out, int waitMs) const {
  return Lock(LockMode::kExclusive, out, waitMs);
}

UniqueFd Store::Open() const { return OpenStoreFile(file_.c_str()); }

UniqueFd Store::Open(uid_t alsoOwner) const { return OpenStoreFile(file_.c_str(), alsoOwner); }

UniqueFile Store::Stream() const { return OpenStoreStream(file_.c_str()); }

json_object* Store::Find(const char* sid, off_t* at) const {
  if (!IsValidSid(sid)) return nullptr;
  UniqueFd fd = Open();
  if (!fd) return nullptr;
  return FindIn(fd.get(), sid, at);
}

json_object* Store::FindIn(int fd, const char* sid, off_t* at) {
  return FindRecordBySidIn(fd, sid, at);
}

void Store::KeepPrivate() const {
  if (chmod(file_.c_str(), 0600) != 0)
    LogError("%s:%d current.users chmod failed. errno=[0x%04X]", kSrc, __LINE__, errno);
}

bool Store::Append(std::string_view line, off_t* at) const {
  if (!AppendStoreLine(file_.c_str(), line, at)) return false;
  KeepPrivate();
  return true;
}

int Store::AddSession(const char* sid, std::string_view line) const {
  const AccessDir access = Access();
  if (!access.Create(sid)) return -1;
  if (!Append(line)) {
    const int saved = errno;
    access.Remove(sid);
    errno = saved;
    return -2;
  }
  return 1;
}

int Store::EndSession(const char* sid) const {
  if (!IsValidSid(sid)) return 0;
  bool found = false;
  // Once the access-time file is gone the session no longer authorizes; a
  // line left without it (the rewrite failed, the process died) is dropped
  // by the next scan. The other order would leave a file without its line.
  Rewritten r = Filter([&](std::string_view line, const AccessDir& access) {
    // Every line of the identifier goes: a corrupt store may hold two, and
    // a logout must not leave the later one behind to authorize again.
    if (SidOfLine(line) != sid) return Fate::kKeep;
    found = true;
    return Fate::kEnd;
  });
  if (r == Rewritten::kUnreadable || r == Rewritten::kUnwritable) return -1;
  return found ? 1 : 0;
}

Store::Rewritten Store::Filter(
    const std::function<Fate(std::string_view line, const AccessDir& access)>& judge) const {
  UniqueFile in = Stream();
  if (!in) return Rewritten::kUnreadable;
  const AccessDir access = Access();
  AtomicWriter out;
  bool writable = Begin(&out);
  bool dropped = false;
  std::string line;
  while (ReadWholeLine(in.get(), &line)) {
    const Fate fate = judge(line, access);
    if (fate == Fate::kEnd) {
      const std::string sid = SidOfLine(line);
      if (!sid.empty()) access.Remove(sid.c_str());
    }
    if (fate != Fate::kKeep) {
      dropped = true;
      continue;
    }
    line.push_back('\n');
    if (writable) writable = out.Write(line);
  }
  if (ferror(in.get()) != 0) return Rewritten::kUnreadable;
  in.reset();
  if (!dropped) {
    KeepPrivate();
    return Rewritten::kUnchanged;
  }
  if (!writable || Commit(&out) != 0) return Rewritten::kUnwritable;
  return Rewritten::kDone;
}

bool Store::Begin(AtomicWriter* out, bool ownFile) const {
  if (tmp_.empty()) return false;
  if (!ownFile) return out->Open(tmp_.c_str());
  // A fixed name, not one per process: AtomicWriter::Open removes what a
  // killed writer left under it.
  const std::string own = tmp_ + ".shift";
  return out->Open(own.c_str());
}

int Store::Commit(AtomicWriter* out, bool syncDir) const {
  int step = out->Commit(file_.c_str(), syncDir);
  if (step == 0) KeepPrivate();
  return step;
}

int Store::Replace(std::string_view content) const {
  AtomicWriter out;
  if (!Begin(&out)) return 1;
  out.Write(content);
  return Commit(&out);
}

bool ReadWholeLine(FILE* f, std::string* line) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, f);
  if (n >= 0) {
    line->assign(buf, static_cast<size_t>(n));
    if (!line->empty() && line->back() == '\n') line->pop_back();
  }
  free(buf);
  return n >= 0;
}

}  // namespace velk::session
