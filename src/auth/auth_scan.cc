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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "auth/auth_internal.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/raii.h"
#include "platform/velksys.h"
#include "platform/vlibc.h"
#include "session/session_internal.h"

namespace velk {
namespace {

constexpr const char* kSrc = "login";
constexpr size_t kLineBuf = 748;
constexpr size_t kPathBuf = 4586;
constexpr size_t kOptionBuf = 1024;
constexpr size_t kSmallBuf = 16;

struct UserFree {
  void operator()(VELK_USER* u) const { VELKUserFree(u); }
};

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
    if (VelkCgiJsonRecordParse(out->rec.get(), nullptr, nullptr, nullptr, nullptr, nullptr) != 1)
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
  if (VelkCgiJsonRecordUpdate(rec, VELKCGI_SESS_POS, pos) != 1) return false;
  const char* text = json_object_to_json_string(rec);
  if (text == nullptr || strlen(text) > kMaxRecordLen) return false;
  out->assign(text).append("\n");
  return out->size() < kLineBuf;
}

}  // namespace

bool ReadSessionFile(const char* path, StoreText* out) {
  UniqueFd fd = OpenStoreFile(path);
  if (!fd) return false;
  // Read straight into a buffer sized by the file: one copy, nothing
  // cleared or moved, even for a store of many sessions.
  struct stat st;
  size_t cap =
      (fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0) + 4096;
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t used = 0;
  for (;;) {
    if (used == cap) {
      std::unique_ptr<char[]> bigger(new char[cap * 2]);
      memcpy(bigger.get(), buf.get(), used);
      buf = std::move(bigger);
      cap *= 2;
    }
    ssize_t n = read(fd.get(), buf.get() + used, cap - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  out->data = std::move(buf);
  out->size = used;
  return true;
}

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
      access_(ctx->szAccessTimeDir) {}

AuthScan::~AuthScan() {
  if (list_ != nullptr) VLIBCSzListFree(list_);
}

bool AuthScan::StartSweep() {
  list_ = VLIBCSzListAlloc(256);
  if (list_ == nullptr) return false;
  sweeping_ = true;
  return true;
}

bool AuthScan::Run(const char* sessFile) {
  if (sweeping_) {
    StoreText store;
    if (!ReadSessionFile(sessFile, &store)) return false;
    std::string_view text = store.view();
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      ++lines_read_;
      if (Line(text.substr(start, end - start)) == Fate::kKeep) ++lines_kept_;
      start = end + 1;
    }
    return true;
  }
  UniqueFd fd = OpenStoreFile(sessFile);
  if (!fd) return false;
  if (sid_usable_) FindOwnLine(fd.get());
  return true;
}

void AuthScan::FindOwnLine(int fd) {
  // The store is read in blocks of whole lines, up to this request's line;
  // a line longer than a block is garbled and skipped to its end.
  static constexpr size_t kBlock = 65536;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  size_t have = 0;
  bool skipping = false;
  for (;;) {
    ssize_t n = read(fd, buf.get() + have, kBlock - have);
    if (n < 0 && errno == EINTR) continue;
    const bool eof = n <= 0;
    if (!eof) have += static_cast<size_t>(n);
    size_t whole = have;
    if (!eof) {
      const void* nl = memrchr(buf.get(), '\n', have);
      whole = nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
    }
    if (whole == 0 && !eof) {
      if (have == kBlock) {
        skipping = true;
        have = 0;
      }
      continue;
    }
    std::string_view lines(buf.get(), whole);
    if (skipping) {
      size_t nl = lines.find('\n');
      lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
      skipping = false;
    }
    if (SearchOwnLine(lines) || eof) return;
    memmove(buf.get(), buf.get() + whole, have - whole);
    have -= whole;
  }
}

bool AuthScan::SearchOwnLine(std::string_view text) {
  // Only lines that hold the quoted identifier can be the session's; the
  // others are not parsed at all.
  const std::string needle = "\"" + sid_ + "\"";
  size_t from = 0;
  while (from < text.size()) {
    const void* at = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (at == nullptr) return false;
    size_t hit = static_cast<size_t>(static_cast<const char*>(at) - text.data());
    size_t begin = text.rfind('\n', hit);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t nl = text.find('\n', hit);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (Line(text.substr(begin, end - begin)) == Fate::kOwnDone) return true;
    from = end + 1;
  }
  return false;
}

AuthScan::Fate AuthScan::Drop(const char* id, bool removeFile) {
  if (removeFile) access_.Remove(id);
  if (id != nullptr) dropped_.insert(id);
  return Fate::kDrop;
}

AuthScan::Fate AuthScan::Line(std::string_view line) {
  Parsed p;
  if (!ParseLine(line, &p)) return sweeping_ ? Fate::kDrop : Fate::kSkip;
  const bool same_id = sid_usable_ && std::string_view(sid_) == std::string_view(p.id);
  if (!sweeping_ && !same_id) return Fate::kSkip;

  struct stat st;
  if (!access_.ok()) return Drop(p.id, false);
  if (!access_.Stat(p.id, &st)) return Drop(p.id, true);

  int timeout = ctx_->nTimeout;
  char small[kSmallBuf] = "";
  if (VelkCgiJsonRecordGet(p.rec.get(), VELKCGI_SESS_DURATION, small, sizeof small) == 1 &&
      strcmp(small, "0") != 0)
    timeout = static_cast<int>(strtol(small, nullptr, 10));
  int skip_ip = ctx_->bSkipCheckIp;
  small[0] = '\0';
  if (VelkCgiJsonRecordGet(p.rec.get(), VELKCGI_SESS_SKIPCHECKIP, small, sizeof small) == 1 &&
      strlen(small) == 1)
    skip_ip = static_cast<int>(strtol(small, nullptr, 10));

  if (!same_id || (skip_ip == 0 && strcmp(p.host, client_) != 0)) {
    // Another session, or this identifier from another address: it never
    // authorizes this request, but an expired one ends here.
    if (VelkCgiIsSessionTimeValid(timeout, st.st_atime) != 1) return Drop(p.id, true);
    return sweeping_ ? Fate::kKeep : Fate::kSkip;
  }
  return OwnLine(p.rec.get(), p.host, p.name, st.st_atime, timeout);
}

AuthScan::Fate AuthScan::OwnLine(json_object* rec, const char* host, const char* name, time_t atime,
                                 int timeout) {
  const char* id = sid_.c_str();
  setenv("USERNAME", name, 1);
  snprintf(user_, size_, "%s", name);

  VELK_USER* raw = nullptr;
  int got = VELKUserGet(name, &raw);
  std::unique_ptr<VELK_USER, UserFree> account(raw);
  if (got < 0 || !account || VELKUserIsExpired(account.get()) == 1) {
    result_ = VELKCGI_AUTH_DENIED;
    return Drop(id, true);
  }

  for (int i = 0; i < VELKCGI_OPT_COUNT; ++i) {
    char value[kOptionBuf] = "";
    int key = VelkCgiOptionToCurIndex(static_cast<unsigned>(i));
    if (key < 0 || VelkCgiJsonRecordGet(rec, static_cast<unsigned>(key), value, sizeof value) != 1)
      continue;
    if (VelkCgiSetSzOption(ctx_, static_cast<unsigned>(i), value) != 1) {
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

  if (VelkCgiIsSessionTimeValid(timeout, atime) != 1) {
    result_ = VELKCGI_AUTH_TIMED_OUT;
    if (req_->readOnly == 0) return Drop(id, true);
  } else if (req_->readOnly == 0) {
    access_.Touch(id);
  }

  char pos[kSmallBuf];
  snprintf(pos, sizeof pos, "%d", kind_);
  VelkCgiJsonRecordUpdate(rec, VELKCGI_SESS_POS, pos);
  own_kept_ = true;
  return sweeping_ ? Fate::kKeep : Fate::kOwnDone;
}

bool AuthScan::Refilter(std::string_view line, std::string* keep, std::string* id) {
  Parsed p;
  if (!ParseLine(line, &p, true)) return false;
  id->assign(p.id);
  if (dropped_.count(p.id) != 0) return false;
  struct stat st;
  if (!access_.Stat(p.id, &st)) {
    access_.Remove(p.id);
    return false;
  }
  // This request's own line takes the application kind; the rest of it is
  // taken as the file holds it now, so a change made meanwhile stays.
  if (own_kept_ && std::string_view(sid_) == std::string_view(p.id) &&
      WithPos(p.rec.get(), kind_, keep))
    return true;
  keep->assign(line).append("\n");
  return true;
}

void AuthScan::Rewrite() {
  if (!sweeping_) return;
  FileLock lock;
  int rc = LockByAttempts(ctx_->szLockFile, LockMode::kExclusive, 60000, &lock);
  if (rc != 0) {
    LogError("%s:%d VelkCgiBeginCriticalSection Failed.[%d]", kSrc, __LINE__, rc);
    return;
  }
  // Filter the file as it is now, under the exclusive lock: a session that
  // a login appended (or a line another process changed) since the shared
  // scan must not be lost by writing out what that scan saw.
  StoreText store;
  int read = 0;
  int kept = 0;
  std::unordered_set<std::string> live;
  bool complete = ReadSessionFile(ctx_->szSessFile, &store);
  std::string_view text = store.view();
  VLIBCSzListRemoveAll(list_);
  for (size_t start = 0; complete && start < text.size();) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    ++read;
    std::string keep;
    std::string id;
    if (Refilter(text.substr(start, end - start), &keep, &id)) {
      if (VLIBCSzListPush(&list_, keep.c_str()) < 0) complete = false;
      live.insert(std::move(id));
      ++kept;
    }
    start = end + 1;
  }
  // A list that misses a kept line would delete that session: then keep
  // the old file for the next sweep. Nothing dropped: nothing to write.
  bool whole = complete;
  if (complete && kept != read) {
    if (VelkCgiUpdateSessionFile(ctx_, list_) != 1) {
      // The marker keeps the time of this try: the next sweep waits its
      // interval (a full disk must not make every request sweep), and this
      // is logged once per interval.
      whole = false;
      LogError("%s:%d %s[%d] Update Fail", kSrc, __LINE__, kSrc, __LINE__);
    } else if (chmod(ctx_->szSessFile, 0600) != 0) {
      LogError("%s:%d current.users chmod failed. errno=[0x%04X]", kSrc, __LINE__, errno);
    }
  }
  if (whole) RemoveOrphanAccessFiles(live);
}

// An access-time file whose line is gone (a process that died between the
// two, a store restored from a copy) would otherwise stay forever. Login
// creates a session's file and appends its line under this same exclusive
// lock, so a file without its line here is no login in progress.
void AuthScan::RemoveOrphanAccessFiles(const std::unordered_set<std::string>& live) {
  int dfd = open(ctx_->szAccessTimeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return;
  }
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || strcmp(e->d_name, "..") == 0)) continue;
    if (live.count(e->d_name) != 0) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    unlinkat(dfd, e->d_name, 0);
  }
  closedir(dir);
}

}  // namespace velk
