// Scanning the session store for the request's session, and the sweep.
//
// A line longer than a record may be (746 characters) is one garbled line,
// never two records: the scans read whole lines. Records are parsed
// strictly, and an identifier outside the identifier alphabet never becomes
// part of a path.
#include "auth/auth_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_internal.h"
#include "cgi/cgi.h"
#include "common/files.h"
#include "common/log.h"
#include "common/platform_ptr.h"
#include "common/raii.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace {

constexpr const char* kSrc = "login";
constexpr size_t kLineBuf = 748;
constexpr size_t kOptionBuf = 1024;
constexpr size_t kSmallBuf = 16;

// The record of one line, or null for a garbled line. Fields point into
// the record.
struct Parsed {
  JsonPtr rec;
  const char* host = nullptr;
  const char* name = nullptr;
  const char* id = nullptr;
};

// The record of a line with its identifier, name and address, or false for
// a garbled line: not a strict record, no "pos", or an identifier, name or
// address that is not of its form (RecordSid). quiet: the line was judged
// (and a missing key logged) by the scan before.
bool ParseLine(std::string_view line, Parsed* out, bool quiet = false) {
  out->rec.reset(ParseRecordStrict(line));
  if (!out->rec) return false;
  if (!quiet) {
    // Logs the record that misses one of its four keys.
    if (velk::session::JsonRecordParse(out->rec.get(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr) != 1)
      return false;
  } else if (!json_object_object_get_ex(out->rec.get(), "pos", nullptr)) {
    return false;
  }
  out->id = RecordSid(out->rec.get());
  out->host = RecordString(out->rec.get(), "host");
  out->name = RecordString(out->rec.get(), "name");
  return out->id != nullptr && out->host != nullptr && out->name != nullptr;
}

// The line's JSON text with "pos" set to kind, newline included, or false
// when it would not fit a line (the caller then keeps the line as read).
bool WithPos(json_object* rec, int kind, std::string* out) {
  char pos[kSmallBuf];
  snprintf(pos, sizeof pos, "%d", kind);
  if (velk::session::JsonRecordUpdate(rec, VELKCGI_SESS_POS, pos) != 1) return false;
  const char* text = json_object_to_json_string(rec);
  if (text == nullptr || strlen(text) > kMaxRecordLen) return false;
  out->assign(text).append("\n");
  return out->size() < kLineBuf;
}

}  // namespace

namespace {

uint64_t IdHash(std::string_view id) { return std::hash<std::string_view>()(id); }

}  // namespace

AuthScan::AuthScan(CgiContext* ctx, const char* sid, const char* client, char* user, size_t size,
                   const AuthRequest* req, const char* app, int kind)
    : ctx_(ctx),
      sid_(sid != nullptr ? sid : ""),
      // A null identifier, or one that no session can have, matches none.
      sid_usable_(sid != nullptr && IsValidSid(sid)),
      client_(client),
      user_(user),
      size_(size),
      req_(req),
      app_(app),
      kind_(kind),
      store_(ctx),
      access_(store_.Access()) {}

AuthScan::~AuthScan() = default;

bool AuthScan::StartSweep() {
  sweeping_ = true;
  return true;
}

bool AuthScan::Run() {
  UniqueFd fd = store_.Open();
  if (!fd) return false;
  if (!sweeping_) {
    if (sid_usable_ && !OwnLineAtHint(fd.get())) FindOwnLine(fd.get());
    return true;
  }
  // The whole store, a block at a time. What the rewrite needs of this pass
  // is kept small: the positions of the lines that go and the identifiers
  // (as hashes) of those that stay.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  scanned_dev_ = st.st_dev;
  scanned_ino_ = st.st_ino;
  LineReader in(fd.get());
  std::string_view line;
  off_t at = 0;
  bool overlong = false;
  while (in.Next(&line, &at, &overlong)) {
    ++lines_read_;
    line_at_ = at;
    Fate f = overlong ? Drop(nullptr, false) : Line(line);
    if (f == Fate::kKeep) {
      ++lines_kept_;
    } else {
      dropped_at_.push_back(at);
    }
  }
  // Writers append under the exclusive lock: while this scan holds the
  // shared one, the file is as long as it was when opened.
  scanned_size_ = st.st_size;
  if (in.failed()) {
    errno = EIO;
    return false;
  }
  // Still under the shared lock, which keeps every writer out: the store
  // without the lines that go is written and synced now, so that the
  // exclusive lock, when it comes, is held only to add what was appended
  // meanwhile and to rename. No login can be half done either, so the
  // access-time files without a line go now too.
  if (!dropped_at_.empty()) {
    prepared_ = std::make_unique<AtomicWriter>();
    if (!store_.Begin(prepared_.get()) || !CopyKept(fd.get(), 0, true, prepared_.get()) ||
        !prepared_->Sync()) {
      prepared_.reset();  // removes its temporary file
      prepare_failed_ = true;
    }
  }
  if (!prepare_failed_) RemoveOrphanAccessFiles();
  return true;
}

bool AuthScan::OwnLineAtHint(int fd) {
  // The line's position as the last request of this session found it: the
  // common request reads that one line and nothing else. Whatever is there
  // must be a whole line whose record is this session's (the exact-id
  // check of Line); else the store is searched.
  const off_t at = access_.ReadHint(sid_.c_str(), &own_st_, &own_st_ok_);
  if (at < 0) return false;
  char buf[kLineBuf + 1];
  const off_t from = at > 0 ? at - 1 : 0;
  ssize_t n = pread(fd, buf, sizeof buf, from);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  if (at > 0) {
    if (text[0] != '\n') return false;  // not the start of a line
    text.remove_prefix(1);
  }
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  line_at_ = at;
  return Line(text.substr(0, nl)) == Fate::kOwnDone;
}

void AuthScan::FindOwnLine(int fd) {
  // Only lines that hold the quoted identifier can be the session's; the
  // others are not parsed at all.
  const std::string needle = "\"" + sid_ + "\"";
  bool found = SearchLines(fd, needle, [this](std::string_view line, off_t at) {
    line_at_ = at;
    return Line(line) == Fate::kOwnDone;
  });
  // Where the next request of this session looks first.
  if (found) access_.WriteHint(sid_.c_str(), line_at_);
}

AuthScan::Fate AuthScan::Drop(const char* id, bool removeFile) {
  if (removeFile) access_.Remove(id);
  if (id != nullptr) dropped_.insert(id);
  return Fate::kDrop;
}

AuthScan::Fate AuthScan::Line(std::string_view line) {
  Parsed p;
  if (!ParseLine(line, &p)) return sweeping_ ? Fate::kDrop : Fate::kSkip;
  const bool own_id = sid_usable_ && std::string_view(sid_) == std::string_view(p.id);
  // A later line of this identifier is no session of its own either: the
  // access-time file is the first line's, so it is neither judged by it nor
  // removed for it; a sweep drops the line alone.
  if (own_id && own_seen_) return sweeping_ ? Fate::kDrop : Fate::kSkip;
  const bool same_id = own_id;
  if (!sweeping_ && !same_id) return Fate::kSkip;

  struct stat st;
  if (!access_.ok()) return Drop(p.id, false);
  if (same_id && own_st_ok_) {
    st = own_st_;  // this file, as the hint's read just checked it
  } else if (!access_.Stat(p.id, &st)) {
    return Drop(p.id, true);
  }

  int timeout = ctx_->nTimeout;
  using velk::session::Key;
  using velk::session::RecordValue;
  std::optional<std::string> duration = RecordValue(p.rec.get(), Key::kDuration);
  // A duration is read from its first kSmallBuf - 1 characters.
  if (duration && duration->size() > kSmallBuf - 1) duration->resize(kSmallBuf - 1);
  if (duration && *duration != "0")
    timeout = static_cast<int>(strtol(duration->c_str(), nullptr, 10));
  int skip_ip = ctx_->bSkipCheckIp;
  std::optional<std::string> skip = RecordValue(p.rec.get(), Key::kSkipCheckIp);
  if (skip && skip->size() == 1) skip_ip = static_cast<int>(strtol(skip->c_str(), nullptr, 10));

  if (!same_id || (skip_ip == 0 && strcmp(p.host, client_) != 0)) {
    // Another session, or this identifier from another address: it never
    // authorizes this request, but an expired one ends here.
    if (velk::auth::SessionTimeValid(timeout, st.st_atime) != 1) return Drop(p.id, true);
    if (sweeping_) live_.push_back(IdHash(p.id));
    return sweeping_ ? Fate::kKeep : Fate::kSkip;
  }
  return OwnLine(p.rec.get(), p.host, p.name, st.st_atime, timeout);
}

AuthScan::Fate AuthScan::OwnLine(json_object* rec, const char* host, const char* name, time_t atime,
                                 int timeout) {
  const char* id = sid_.c_str();
  own_seen_ = true;
  setenv("USERNAME", name, 1);
  snprintf(user_, size_, "%s", name);

  VELK_USER* raw = nullptr;
  int got = VELKUserGet(name, &raw);
  velk::UserPtr account(raw);
  if (got < 0 || !account || VELKUserIsExpired(account.get()) == 1) {
    result_ = VELKCGI_AUTH_DENIED;
    return Drop(id, true);
  }

  for (int i = 0; i < VELKCGI_OPT_COUNT; ++i) {
    int key = cgi::OptionToCurIndex(static_cast<unsigned>(i));
    if (key < 0) continue;
    std::optional<std::string> value =
        velk::session::RecordValue(rec, static_cast<velk::session::Key>(key));
    if (!value) continue;
    // An option is restored from the first kOptionBuf - 1 bytes of its value.
    if (value->size() > kOptionBuf - 1) value->resize(kOptionBuf - 1);
    if (cgi::SetSzOption(ctx_, static_cast<unsigned>(i), value->c_str()) != 1) {
      LogError("%s:%d VelkCgiSetSzOption fail[%d]", kSrc, __LINE__, i);
      return Drop(id, true);
    }
  }

  // The privilege is asked for the user of the record, not for the copy in
  // the caller's buffer, which a short buffer may have cut to another name.
  if (app_ != nullptr) {
    if (VLIBAppPrivUserHas(name, app_, host) != 1) {
      result_ = VELKCGI_AUTH_DENIED;
      return Drop(id, true);
    }
  }

  int admin = VLIBGroupIsAdminGroupMem(name, 0);
  if (admin < 0) {
    LogError("%s:%d VLIBGroupIsAdminGroupMem(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__, name,
             VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    admin = 0;
  }
  if ((req_->flags & VELKCGI_AUTH_ADMIN) != 0 && admin == 1) {
    result_ = VELKCGI_AUTH_OK_ADMIN;
  } else if ((req_->flags & VELKCGI_AUTH_USER) != 0) {
    result_ = VELKCGI_AUTH_OK_USER;
  } else {
    result_ = VELKCGI_AUTH_DENIED;
  }

  if (velk::auth::SessionTimeValid(timeout, atime) != 1) {
    result_ = VELKCGI_AUTH_TIMED_OUT;
    if (req_->readOnly == 0) return Drop(id, true);
  } else if (req_->readOnly == 0 && !access_.Touch(id, true)) {
    // A store that can be read still answers (a read-only one, say); the
    // session's idle time then counts from its last refresh.
    LogError("%s:%d the access time of a session could not be refreshed: %s", kSrc, __LINE__,
             strerror(errno));
  }

  char pos[kSmallBuf];
  snprintf(pos, sizeof pos, "%d", kind_);
  velk::session::JsonRecordUpdate(rec, VELKCGI_SESS_POS, pos);
  own_kept_ = true;
  own_at_ = line_at_;
  if (sweeping_) live_.push_back(IdHash(id));
  return sweeping_ ? Fate::kKeep : Fate::kOwnDone;
}

bool AuthScan::Refilter(std::string_view line, std::string* keep) {
  Parsed p;
  if (!ParseLine(line, &p, true)) return false;
  if (dropped_.count(p.id) != 0) return false;
  struct stat st;
  if (!access_.Stat(p.id, &st)) {
    access_.Remove(p.id);
    return false;
  }
  live_.push_back(IdHash(p.id));
  // This request's own line takes the application kind; the rest of it is
  // taken as the file holds it now, so a change made meanwhile stays.
  if (own_kept_ && std::string_view(sid_) == std::string_view(p.id) &&
      WithPos(p.rec.get(), kind_, keep))
    return true;
  keep->assign(line).append("\n");
  return true;
}

bool AuthScan::CopyKept(int fd, off_t from, bool verdicts, AtomicWriter* out) {
  if (lseek(fd, from, SEEK_SET) != from) return false;
  LineReader in(fd);
  std::string_view line;
  off_t at = 0;
  bool overlong = false;
  size_t next_drop = 0;
  std::string keep;
  while (in.Next(&line, &at, &overlong)) {
    at += from;  // the reader counts from where it began
    if (verdicts && at < scanned_size_) {
      // A line the shared scan judged: its verdict stands.
      if (next_drop < dropped_at_.size() && dropped_at_[next_drop] == at) {
        ++next_drop;
        continue;
      }
      keep.clear();
      if (!(own_kept_ && at == own_at_ && OwnLineWithPos(line, &keep)))
        keep.assign(line).append("\n");
    } else if (overlong || !Refilter(line, &keep)) {
      continue;
    }
    if (!out->Write(keep)) return false;
  }
  return !in.failed();
}

void AuthScan::Rewrite() {
  if (!sweeping_) return;
  if (prepare_failed_) {
    // The marker keeps the time of this try: the next sweep waits its
    // interval (a full disk must not make every request sweep), and this
    // is logged once per interval.
    LogError("%s:%d %s[%d] Update Fail", kSrc, __LINE__, kSrc, __LINE__);
    return;
  }
  if (!prepared_) return;  // nothing dropped: nothing to write
  session::StoreLock lock;
  int rc = store_.Exclude(&lock);
  if (rc != 0) {
    LogError("%s:%d VelkCgiBeginCriticalSection Failed.[%d]", kSrc, __LINE__, rc);
    return;
  }
  // Between two rewrites the store only grows (every rewrite replaces the
  // file), so while it is the same file the lines the shared scan read are
  // as it read them, and the prepared file holds what stays of them. A
  // session that a login appended since must not be lost: the lines after
  // the scanned part are judged and added. A file replaced since (a logout,
  // a removal) is filtered anew, whole.
  UniqueFd fd = store_.Open();
  struct stat st;
  bool ok = fd && fstat(fd.get(), &st) == 0;
  const bool same = ok && st.st_dev == scanned_dev_ && st.st_ino == scanned_ino_ &&
                    st.st_size >= scanned_size_ && prepared_->Intact();
  if (ok && same) {
    ok = (st.st_size == scanned_size_ ||
          CopyKept(fd.get(), scanned_size_, false, prepared_.get())) &&
         store_.Commit(prepared_.get(), false) == 0;
  } else if (ok) {
    prepared_.reset();
    AtomicWriter out;
    ok =
        store_.Begin(&out) && CopyKept(fd.get(), 0, false, &out) && store_.Commit(&out, false) == 0;
  }
  fd.reset();
  lock.reset();
  // The other requests need not wait for the new name to reach the disk.
  if (ok) SyncDirectoryOf(store_.file());
  if (!ok) LogError("%s:%d %s[%d] Update Fail", kSrc, __LINE__, kSrc, __LINE__);
}

bool AuthScan::OwnLineWithPos(std::string_view line, std::string* out) {
  Parsed p;
  return ParseLine(line, &p, true) && std::string_view(sid_) == std::string_view(p.id) &&
         WithPos(p.rec.get(), kind_, out);
}

// An access-time file whose line is gone (a process that died between the
// two, a store restored from a copy) would otherwise stay forever. Login
// creates a session's file and appends its line under this same exclusive
// lock, so a file without its line here is no login in progress.
void AuthScan::RemoveOrphanAccessFiles() {
  std::sort(live_.begin(), live_.end());
  int dfd = openat(access_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return;
  }
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || strcmp(e->d_name, "..") == 0)) continue;
    // A hash shared with a live identifier only keeps an orphan one sweep
    // longer; a live session's file is never removed.
    if (std::binary_search(live_.begin(), live_.end(), IdHash(e->d_name))) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    unlinkat(dfd, e->d_name, 0);
  }
  closedir(dir);
}

}  // namespace velk
