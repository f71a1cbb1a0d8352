// The scan of the session store behind VelkCgiIsAuthorizedEx.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/files.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

struct json_object;

namespace velk {

class AuthScan {
 public:
  AuthScan(CgiContext* ctx, const char* sid, const char* client, char* user, size_t size,
           const AuthRequest* req, const char* app, int kind);
  ~AuthScan();
  AuthScan(const AuthScan&) = delete;
  AuthScan& operator=(const AuthScan&) = delete;

  // This request also sweeps the store.
  bool StartSweep();
  // Scans the session file (under the shared lock); false when it cannot
  // be opened or read (errno: ENOENT when there is no store to read).
  bool Run();
  int result() const { return result_; }
  // When the sweep dropped lines: under the exclusive lock, filters the
  // session file as it is then and replaces it.
  void Rewrite();

 private:
  enum class Fate { kSkip, kKeep, kDrop, kOwnDone };

  // The line at the session's position hint, when it is the session's.
  bool OwnLineAtHint(int fd);
  void FindOwnLine(int fd);
  Fate Line(std::string_view line);
  Fate OwnLine(json_object* rec, const char* host, const char* name, time_t atime, int timeout);
  // The line goes, and with removeFile its access-time file.
  Fate Drop(const char* id, bool removeFile);
  // A line the shared scan did not judge, as the rewrite keeps it; false
  // when it goes.
  bool Refilter(std::string_view line, std::string* keep);
  // Writes the kept lines of the store open at fd, from offset from, to out:
  // with verdicts, the lines the shared scan read as it judged them; the
  // others judged by Refilter.
  bool CopyKept(int fd, off_t from, bool verdicts, AtomicWriter* out);
  // This request's own line with "pos" set to the application kind.
  bool OwnLineWithPos(std::string_view line, std::string* out);
  void RemoveOrphanAccessFiles();

  CgiContext* ctx_;
  std::string sid_;
  bool sid_usable_;
  const char* client_;
  char* user_;
  size_t size_;
  const AuthRequest* req_;
  const char* app_;
  int kind_;
  session::Store store_;
  AccessDir access_;

  int result_ = -2;
  bool sweeping_ = false;
  int lines_read_ = 0;
  int lines_kept_ = 0;
  std::unordered_set<std::string> dropped_;  // identifiers whose lines go
  bool own_kept_ = false;                    // this request's line stays
  // The first line of this identifier has been judged: it alone is the
  // session; a later line with the same identifier (a corrupt store) never
  // authorizes this request.
  bool own_seen_ = false;
  // The status of this session's access-time file as reading its hint
  // found it (the same check as AccessDir::Stat), when it was read.
  struct stat own_st_ {};
  bool own_st_ok_ = false;
  off_t line_at_ = 0;  // the line being judged
  off_t own_at_ = -1;  // this request's line
  // The file the shared scan read, how far, and the lines that go.
  dev_t scanned_dev_ = 0;
  ino_t scanned_ino_ = 0;
  off_t scanned_size_ = 0;
  std::vector<off_t> dropped_at_;
  std::vector<uint64_t> live_;  // hashes of the identifiers that stay
  // The store without the lines that go, written under the shared lock.
  std::unique_ptr<AtomicWriter> prepared_;
  bool prepare_failed_ = false;
};

}  // namespace velk
