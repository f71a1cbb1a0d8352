// Bandwidth control: each user's upload limit and a token-bucket pacing of
// a transfer against it.
//
// Settings file (below the stand-in's root), read when a transfer's
// configuration is fetched and again on every hang-up:
//
//   /usr/velk/etc/bandwidth.conf   one line per limited user:
//                                  <uid>="<bytes per second>"
//
// (unquoted values are read too; lines starting with "#" are ignored). A
// user without a line, or with 0, is unlimited.
//
// Pacing: the bucket holds at most a tenth of a second's worth of bytes;
// each read may take a twentieth of a second's worth (at most the caller's
// buffer); after each write the call sleeps until the bucket is no longer
// in debt. Unlimited transfers read whole buffers and never sleep.
//
// Lost connections: the web server would tell the service that a client is
// gone. Here, the existence of the file
//
//   /usr/velk/etc/private/bandwidth/closed.<uid>
//
// makes every later pacing call of that user's transfers report the
// connection gone (result -1, error state 0x0B00). Tests create it to make
// a running upload lose its client. The folder must be the service's own:
// a directory (no link) of the effective user or root that nobody else may
// enter or write; otherwise no marker in it counts, so that no other user
// can end somebody's uploads.
//
// Trace (test builds only): when VELKBW_TRACE names a file, every call
// appends one line to it ("config <uid> <limit>", "init", "hup <limit>",
// "estimate <size>", "sleep <written> <progress>", "closed", "remove",
// "free"), so that a test can check which calls a copy made, in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_root.h"
#include "velk_bandwidth.h"
#include "vlibc.h"

namespace {

constexpr const char* kSettings = "/usr/velk/etc/bandwidth.conf";
constexpr const char* kClosedDir = "/usr/velk/etc/private/bandwidth";
constexpr int kErrClosed = VLIBC_ERR_WRITE;
uint64_t g_sequence = 0;
VELK_BANDWIDTH_STATUS* g_active = nullptr;

void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* fmt, ...) {
#ifdef VELKCGI_TEST_BUILD
  const char* path = secure_getenv("VELKBW_TRACE");
  if (path == nullptr || *path == '\0') return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, static_cast<size_t>(n));
  (void)ignored;
  close(fd);
#else
  (void)fmt;
#endif
}

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The limit of uid in bytes per second; 0 unlimited, -1 unreadable file.
long long ReadLimit(unsigned int uid) {
  std::string path = standin::Path(kSettings);
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  char want[32];
  snprintf(want, sizeof want, "%u", uid);
  long long limit = 0;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#') continue;
    char* eq = strchr(line, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    if (strcmp(line, want) != 0) continue;
    const char* v = eq + 1;
    if (*v == '"') ++v;
    limit = strtoll(v, nullptr, 10);
    if (limit < 0) limit = 0;
  }
  fclose(f);
  return limit;
}

bool Load(VELK_BANDWIDTH_CONFIG* cfg) {
  long long limit = ReadLimit(cfg->uid);
  if (limit < 0) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return false;
  }
  cfg->bytesPerSec = static_cast<uint64_t>(limit);
  cfg->tokens = 0;
  cfg->lastNs = NowNs();
  cfg->loaded = 1;
  return true;
}

double Burst(const VELK_BANDWIDTH_CONFIG* cfg) {
  double b = static_cast<double>(cfg->bytesPerSec) / 10.0;
  return b < 1.0 ? 1.0 : b;
}

void Refill(VELK_BANDWIDTH_CONFIG* cfg) {
  int64_t now = NowNs();
  cfg->tokens +=
      static_cast<double>(now - cfg->lastNs) * 1e-9 * static_cast<double>(cfg->bytesPerSec);
  if (cfg->tokens > Burst(cfg)) cfg->tokens = Burst(cfg);
  cfg->lastNs = now;
}

bool ConnectionGone(unsigned int uid) {
  int dir =
      open(standin::Path(kClosedDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  bool own =
      fstat(dir, &st) == 0 && (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 077) == 0;
  char name[32];
  snprintf(name, sizeof name, "closed.%u", uid);
  bool gone = own && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return gone;
}

}  // namespace

extern "C" {

int VELKBandwidthConfigGet(unsigned int uid, int protocol, VELK_BANDWIDTH_CONFIG* cfg) {
  if (cfg == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  memset(cfg, 0, sizeof *cfg);
  cfg->uid = uid;
  cfg->protocol = protocol;
  if (!Load(cfg)) return -1;
  Trace("config %u %llu", uid, static_cast<unsigned long long>(cfg->bytesPerSec));
  return 0;
}

int VELKBandwidthStatusInit(VELK_BANDWIDTH_CONFIG* cfg, int protocol, const char* fileName,
                            uint64_t* handle, VELK_BANDWIDTH_STATUS* status) {
  if (cfg == nullptr || !cfg->loaded || handle == nullptr || status == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  memset(status, 0, sizeof *status);
  status->uid = cfg->uid;
  status->protocol = protocol;
  snprintf(status->szFile, sizeof status->szFile, "%s", fileName != nullptr ? fileName : "");
  status->active = 1;
  *handle = (static_cast<uint64_t>(getpid()) << 20) | (++g_sequence & 0xFFFFF);
  g_active = status;
  Trace("init");
  return 0;
}

int VELKBandwidthHupRecv(VELK_BANDWIDTH_CONFIG* cfg, VELK_BANDWIDTH_STATUS* status,
                         uint64_t* handle) {
  if (cfg == nullptr || status == nullptr || handle == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  if (!Load(cfg)) return -1;
  Trace("hup %llu", static_cast<unsigned long long>(cfg->bytesPerSec));
  return 0;
}

int VELKBandwidthTransferSizeEstimate(VELK_BANDWIDTH_CONFIG* cfg, int protocol, int bufSize,
                                      int* readSize) {
  if (cfg == nullptr || readSize == nullptr || bufSize < 1) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  int size = bufSize;
  if (cfg->bytesPerSec > 0) {
    uint64_t slice = cfg->bytesPerSec / 20;
    if (slice < 1) slice = 1;
    if (slice < static_cast<uint64_t>(bufSize)) size = static_cast<int>(slice);
  }
  *readSize = size;
  Trace("estimate %d", size);
  return 0;
}

int VELKBandwidthSleepInLoop(VELK_BANDWIDTH_CONFIG* cfg, int64_t written, unsigned int progress,
                             uint64_t* handle, VELK_BANDWIDTH_STATUS* status) {
  if (cfg == nullptr || handle == nullptr || status == nullptr || written < 0) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  Trace("sleep %lld %u", static_cast<long long>(written), progress);
  if (ConnectionGone(cfg->uid)) {
    Trace("closed");
    VLIBCErrSetEx(kErrClosed, __FILE__, __LINE__);
    return -1;
  }
  status->transferred += static_cast<uint64_t>(written);
  status->progress = progress;
  if (cfg->bytesPerSec == 0) return 0;
  Refill(cfg);
  cfg->tokens -= static_cast<double>(written);
  if (cfg->tokens < 0) {
    double secs = -cfg->tokens / static_cast<double>(cfg->bytesPerSec);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>((secs - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    Refill(cfg);
  }
  return 0;
}

int VELKBandwidthStatusRemove(VELK_BANDWIDTH_CONFIG* cfg, int protocol) {
  if (g_active != nullptr) {
    g_active->active = 0;
    g_active = nullptr;
  }
  Trace("remove");
  return 0;
}

void VELKBandwidthConfigFree(VELK_BANDWIDTH_CONFIG* cfg) {
  if (cfg != nullptr) cfg->loaded = 0;
  Trace("free");
}

}  // extern "C"
