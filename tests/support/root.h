// A temporary root for one test: every fixed path of the library and of the
// stand-in lives below it (VELKCGI_ROOT), so tests run in parallel.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vt {

class TempRoot {
 public:
  // Creates the root with the usual directories (/etc, /etc.defaults, /tmp,
  // /usr/velk/{bin,etc}, ...), links /usr/velk/bin/openssl to the system's
  // openssl, and sets VELKCGI_ROOT (and VELKCGI_LOG) in this process.
  TempRoot();
  // Removes the tree unless VELKCGI_KEEP_ROOT is set.
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The real path of the fixed path p ("/etc/velkinfo.conf" -> dir + p).
  std::string Path(std::string_view p) const;
  // Writes a file below the root, creating its parent directories.
  void Write(std::string_view p, std::string_view content, mode_t mode = 0644) const;
  void Mkdir(std::string_view p, mode_t mode = 0755) const;
  std::string Read(std::string_view p) const;  // "" when absent
  bool Exists(std::string_view p) const;       // lstat succeeds
  // The lines logged by code running in this process since the last Clear.
  std::vector<std::string> Log() const;
  void ClearLog() const;

 private:
  std::string dir_;
};

// Reads a whole file ("" when absent).
std::string ReadFile(const std::string& path);
// Writes a whole file, creating parent directories.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
void MkdirP(const std::string& path, mode_t mode = 0755);
// Runs a shell command (test set-up only); returns its exit status.
int Sh(const std::string& cmd);
// The directory of the build tree (stand-in tools, examples).
std::string BinaryDir();
std::string SourceDir();

}  // namespace vt
