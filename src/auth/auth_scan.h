// The scan of the session store behind VelkCgiIsAuthorizedEx.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/vlibc.h"
#include "session/session_internal.h"
#include "velkcgi.h"

struct json_object;

namespace velk {

// The text of the session file.
struct StoreText {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};

// Reads the whole session file into *out; false when it cannot be opened.
bool ReadSessionFile(const char* path, StoreText* out);

class AuthScan {
 public:
  AuthScan(CgiContext* ctx, const char* sid, const char* client, char* user, size_t size,
           const AuthRequest* req, const char* app, int kind);
  ~AuthScan();
  AuthScan(const AuthScan&) = delete;
  AuthScan& operator=(const AuthScan&) = delete;

  // This request also sweeps the store; false when the list of kept lines
  // cannot be allocated.
  bool StartSweep();
  // Scans the session file (under the shared lock); false when it cannot
  // be opened.
  bool Run(const char* sessFile);
  int result() const { return result_; }
  // When the sweep dropped lines: under the exclusive lock, filters the
  // session file as it is then and replaces it.
  void Rewrite();

 private:
  enum class Fate { kSkip, kKeep, kDrop, kOwnDone };

  void FindOwnLine(int fd);
  bool SearchOwnLine(std::string_view text);
  Fate Line(std::string_view line);
  Fate OwnLine(json_object* rec, const char* host, const char* name, time_t atime, int timeout);
  // The line goes, and with removeFile its access-time file.
  Fate Drop(const char* id, bool removeFile);
  // The line as the rewrite keeps it, "" when it goes.
  bool Refilter(std::string_view line, std::string* keep, std::string* id);
  void RemoveOrphanAccessFiles(const std::unordered_set<std::string>& live);

  CgiContext* ctx_;
  std::string sid_;
  bool sid_usable_;
  const char* client_;
  char* user_;
  size_t size_;
  const AuthRequest* req_;
  const char* app_;
  int kind_;
  AccessDir access_;

  int result_ = -2;
  bool sweeping_ = false;
  VLIBC_SZLIST* list_ = nullptr;
  int lines_read_ = 0;
  int lines_kept_ = 0;
  std::unordered_set<std::string> dropped_;  // identifiers whose lines go
  bool own_kept_ = false;                    // this request's line stays
};

}  // namespace velk
