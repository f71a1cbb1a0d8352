// Auto-block: counts failed logins per client address and denies an address
// that failed too often.
//
// Files (below the stand-in's root):
//
//   /usr/velk/etc/autoblock.conf      settings, key="value" lines:
//       attempts="5"        failed logins that block an address ...
//       within_minutes="10" ... when they fall within this many minutes
//       block_minutes="30"  how long the block lasts after the last of them
//     (a missing file or key gives the value shown)
//   /usr/velk/etc/autoblock.allow     the allow list: one address a line
//     (IPv4 or IPv6, any text form); "#" lines and blank lines are ignored.
//     Listed addresses are never denied.
//   /usr/velk/etc/private/autoblock/attempts  the failed logins, one a line:
//       ADDRESS TIME TAG
//     ADDRESS in canonical text (inet_ntop), TIME seconds since 1970, TAG
//     the service that reported it. Written by "velkautoblock --attempt"
//     under an exclusive flock of "attempts.lock" beside it (never of the
//     list itself, which each change replaces by a rename: a lock on it would
//     fall to the old file, and failures reported at the same time would get
//     lost); lines older than the window plus the block time are dropped on
//     each change. The folder is the auto-block state's own, owner-only and
//     of the account the CGI programs run as (velkcgi-layout makes it; the
//     first change makes it when its parent allows): the settings beside
//     autoblock.conf belong to root, and a list the CGI programs could not
//     write would count no failed login at all.
//
// An address is denied while now < T + block, where T is the time of an
// attempt that is the last of `attempts` attempts within `within_minutes`.
#include "autoblock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rewrite.h"
#include "standin_root.h"
#include "velk_login.h"
#include "vlibc.h"

namespace {

constexpr const char* kConf = "/usr/velk/etc/autoblock.conf";
constexpr const char* kAllow = "/usr/velk/etc/autoblock.allow";
constexpr const char* kStateDir = "/usr/velk/etc/private/autoblock";
constexpr const char* kAttempts = "/usr/velk/etc/private/autoblock/attempts";
constexpr const char* kAttemptsLock = "/usr/velk/etc/private/autoblock/attempts.lock";

struct Settings {
  long long attempts = 5;
  long long within = 600;
  long long block = 1800;
};

long long ConfNumber(const char* key, long long def) {
  char buf[32];
  if (VLIBCFileGetKeyValue(standin::Path(kConf).c_str(), key, buf, sizeof buf, 0) <= 0) return def;
  char* end = nullptr;
  long long v = strtoll(buf, &end, 10);
  return (end != buf && *end == '\0' && v > 0) ? v : def;
}

Settings Load() {
  Settings s;
  s.attempts = ConfNumber("attempts", 5);
  s.within = ConfNumber("within_minutes", 10) * 60;
  s.block = ConfNumber("block_minutes", 30) * 60;
  return s;
}

struct Attempt {
  std::string addr;
  long long time;
  std::string tag;
};

std::vector<Attempt> Parse(const std::vector<std::string>& lines) {
  std::vector<Attempt> out;
  for (const std::string& l : lines) {
    // "address time [tag]"
    std::vector<std::string> w = standin::Words(l);
    Attempt a;
    if (w.size() >= 2 && standin::WordNumber(w[1], &a.time)) {
      a.addr = w[0];
      if (w.size() > 2) a.tag = w[2];
      out.push_back(a);
    }
  }
  return out;
}

// The attempts file, locked (through its lock file) for the life of the
// object.
class LockedAttempts {
 public:
  explicit LockedAttempts(int lockType) {
    if (mkdir(standin::Path(kStateDir).c_str(), 0700) != 0 && errno != EEXIST) return;
    fd_ =
        open(standin::Path(kAttemptsLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd_ >= 0 && flock(fd_, lockType) != 0) {
      if (errno == EINTR) continue;
      close(fd_);
      fd_ = -1;
    }
  }
  LockedAttempts(const LockedAttempts&) = delete;
  LockedAttempts& operator=(const LockedAttempts&) = delete;
  ~LockedAttempts() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Read(std::vector<Attempt>* out) const {
    std::vector<std::string> lines;
    if (!standin::ReadLines(standin::Path(kAttempts), &lines)) return errno == ENOENT;
    *out = Parse(lines);
    return true;
  }
  bool Write(const std::vector<Attempt>& attempts) const {
    std::vector<std::string> lines;
    for (const Attempt& a : attempts)
      lines.push_back(a.addr + " " + std::to_string(a.time) + " " + a.tag);
    return standin::ReplaceLines(standin::Path(kAttempts), lines, 0600);
  }

 private:
  int fd_ = -1;
};

std::vector<Attempt> Recent(std::vector<Attempt> all, const Settings& s, long long now) {
  all.erase(std::remove_if(all.begin(), all.end(),
                           [&](const Attempt& a) { return a.time + s.within + s.block < now; }),
            all.end());
  return all;
}

bool Allowed(const std::string& canon) {
  std::vector<std::string> lines;
  if (!standin::ReadLines(standin::Path(kAllow), &lines)) return false;
  for (std::string l : lines) {
    size_t b = l.find_first_not_of(" \t\r");
    if (b == std::string::npos || l[b] == '#') continue;
    l = l.substr(b, l.find_last_not_of(" \t\r") - b + 1);
    if (standin::CanonicalAddress(l.c_str()) == canon) return true;
  }
  return false;
}

}  // namespace

namespace standin {

std::string CanonicalAddress(const char* text) {
  if (text == nullptr) return std::string();
  unsigned char bin[sizeof(struct in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text, bin) == 1 && inet_ntop(AF_INET, bin, out, sizeof out)) return out;
  if (inet_pton(AF_INET6, text, bin) == 1 && inet_ntop(AF_INET6, bin, out, sizeof out)) return out;
  return std::string();
}

long long Now() {
#ifdef VELKCGI_TEST_BUILD
  if (const char* t = secure_getenv("VELKCGI_STANDIN_TIME")) return strtoll(t, nullptr, 10);
#endif
  return static_cast<long long>(time(nullptr));
}

bool AutoBlockAddAttempt(const std::string& addr, const char* tag) {
  LockedAttempts file(LOCK_EX);
  std::vector<Attempt> all;
  if (!file.ok() || !file.Read(&all)) return false;
  long long now = Now();
  all = Recent(all, Load(), now);
  std::string t = tag != nullptr && *tag != '\0' ? tag : "VOS";
  for (char& c : t)
    if (c == ' ' || c == '\t' || c == '\n') c = '_';
  all.push_back({addr, now, t});
  return file.Write(all);
}

}  // namespace standin

extern "C" {

int VLIBAutoBlockInWhiteList(const char* addr) {
  std::string canon = standin::CanonicalAddress(addr);
  return !canon.empty() && Allowed(canon) ? 1 : 0;
}

int VELKAutoBlockIsDeniedIP(const char* addr) {
  std::string canon = standin::CanonicalAddress(addr);
  if (canon.empty() || Allowed(canon)) return 0;
  LockedAttempts file(LOCK_SH);
  std::vector<Attempt> all;
  if (!file.ok() || !file.Read(&all)) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  Settings s = Load();
  std::vector<long long> times;
  for (const Attempt& a : all)
    if (a.addr == canon) times.push_back(a.time);
  std::sort(times.begin(), times.end());
  long long now = standin::Now();
  size_t n = static_cast<size_t>(s.attempts);
  for (size_t i = n - 1; i < times.size(); ++i) {
    if (times[i] - times[i - (n - 1)] <= s.within && now < times[i] + s.block) return 1;
  }
  return 0;
}

int VELKAutoBlockResetByIP(const char* addr) {
  std::string canon = standin::CanonicalAddress(addr);
  if (canon.empty()) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  LockedAttempts file(LOCK_EX);
  std::vector<Attempt> all;
  if (!file.ok() || !file.Read(&all)) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  size_t before = all.size();
  all.erase(
      std::remove_if(all.begin(), all.end(), [&](const Attempt& a) { return a.addr == canon; }),
      all.end());
  if (all.size() == before) return 0;
  if (!file.Write(all)) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

}  // extern "C"
