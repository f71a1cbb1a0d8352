// VELKCgiLoginUserCurrentLog: the list of current connections, the sessions
// active within the last three hours, for the administrator's overview.
//
// The list is handed out as one block, the entries first and their texts
// after them, so that the caller releases it with a single free().
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "login";
constexpr time_t kIdleLimit = 10800;
constexpr int kConnectionType = 9;
// How long the list waits for the store's lock.
constexpr int kLockWaitMs = 2000;

// Sessions of these applications are not connections an administrator
// looks after (compared exactly).
// (The names are stored in the table, not pointed to: a table of pointers
// is relocated, and its page written, in every process that loads the library.)
constexpr char kLeftOutApps[][24] = {"VELK.CMS", "VELK.CMS.Client", "VELK.CMS.Client.Machine"};

constexpr char kKindNames[][18] = {"Hubvault Manager", "File Deck", "Audio Deck",
                                   "Surveillance Deck", "Download Deck"};

using velk::JsonPtr;

struct Listed {
  int kind = 0;
  std::string connTime, host, user, appName;
};

// A value as listed: its first 747 bytes, empty when absent.
std::string Render(json_object* record, unsigned index) {
  return velk::session::RecordValue(record, static_cast<velk::session::Key>(index))
      .value_or(std::string())
      .substr(0, 747);
}

bool IsLeftOut(const std::string& app) {
  for (const char* leftOut : kLeftOutApps) {
    if (app == leftOut) return true;
  }
  return false;
}

// The kind of "pos": a decimal number 1 to 5, else 0.
int KindOf(const std::string& pos) {
  if (pos.size() != 1 || pos[0] < '1' || pos[0] > '5') return 0;
  return pos[0] - '0';
}

// The record of one line, with "connTime" filled in, when it is listed.
JsonPtr ListedRecord(const velk::AccessDir& access, std::string_view line, time_t now) {
  JsonPtr record(velk::ParseRecordStrict(line));
  if (!record) return nullptr;
  const char *host, *name, *id, *pos;
  if (velk::session::JsonRecordParse(record.get(), &host, &name, &id, &pos, nullptr) != 1)
    return nullptr;
  // An identifier, name or address not of its form: a garbled line.
  if (velk::RecordSid(record.get()) == nullptr) return nullptr;

  // The access-time file gives the last access and, by its inode change
  // time, the login.
  time_t lastAccess = -1;
  time_t created = -1;
  struct stat st;
  if (access.Stat(id, &st)) {
    lastAccess = st.st_atime;
    created = st.st_ctime;
  } else {
    velk::LogError("%s:%d %s (%d) Get session access time failed, reason=%s", kSrc, __LINE__,
                   "VELKCgiLoginUserCurrentLog", __LINE__, strerror(errno));
    velk::LogError("%s:%d Get session create time failed, reason=%s[%d]", kSrc, __LINE__,
                   strerror(errno), errno);
  }
  if (now - lastAccess > kIdleLimit) return nullptr;

  struct tm tm;
  char connTime[20];
  if (localtime_r(&created, &tm) == nullptr ||
      strftime(connTime, sizeof connTime, "%Y/%m/%d %H:%M:%S", &tm) == 0 ||
      velk::session::JsonRecordUpdate(record.get(), 3, connTime) != 1) {
    return nullptr;
  }
  if (IsLeftOut(Render(record.get(), 13))) return nullptr;
  return record;
}

// Copies text into the text area at *next, NUL included; null when it does
// not fit before end.
char* Place(const std::string& text, char** next, const char* end) {
  if (static_cast<size_t>(end - *next) < text.size() + 1) return nullptr;
  char* at = *next;
  memcpy(at, text.c_str(), text.size() + 1);
  *next += text.size() + 1;
  return at;
}

int HandOut(json_object* array, ConnectionEntry** entries) {
  std::vector<Listed> listed;
  size_t textBytes = 0;
  size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; ++i) {
    json_object* record = json_object_array_get_idx(array, i);
    Listed item;
    item.host = Render(record, 0);
    item.user = Render(record, 1);
    item.connTime = Render(record, 3);
    item.kind = KindOf(Render(record, 5));
    if (item.kind == 0) {
      velk::LogError("%s (%d) File content error. Line:%d", kSrc, __LINE__, static_cast<int>(i));
    } else {
      item.appName = kKindNames[item.kind - 1];
    }
    textBytes +=
        item.host.size() + item.user.size() + item.connTime.size() + item.appName.size() + 4;
    listed.push_back(std::move(item));
  }
  size_t headBytes = listed.size() * sizeof(ConnectionEntry);
  // At least one byte, so that an empty list is a real block too.
  char* block = static_cast<char*>(calloc(1, headBytes + textBytes + 1));
  if (block == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  auto* out = reinterpret_cast<ConnectionEntry*>(block);
  char* next = block + headBytes;
  const char* end = block + headBytes + textBytes + 1;
  for (size_t i = 0; i < listed.size(); ++i) {
    ConnectionEntry& e = out[i];
    e.type = kConnectionType;
    e.kind = listed[i].kind;
    e.host = Place(listed[i].host, &next, end);
    e.user = Place(listed[i].user, &next, end);
    e.connTime = Place(listed[i].connTime, &next, end);
    e.appName = Place(listed[i].appName, &next, end);
    if (e.host == nullptr || e.user == nullptr || e.connTime == nullptr || e.appName == nullptr) {
      free(block);
      VLIBCErrSetEx(VLIBC_ERR_BUFFER_TOO_SMALL, __FILE__, __LINE__);
      return -1;
    }
  }
  *entries = out;
  return static_cast<int>(listed.size());
}

}  // namespace

namespace velk::maint {

int LoginUserCurrentLog(const char* sessPath, ConnectionEntry** entries) {
  if (sessPath == nullptr || entries == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  // A shared lock on the store's lock file, as the authorization check
  // takes it: readers list side by side, and a rewrite in progress (which
  // holds it only for moments) is waited for briefly, not failed at once.
  const velk::session::Store store(sessPath);
  velk::session::StoreLock lock;
  int rc = store.Share(&lock, kLockWaitMs);
  if (rc != 0) {
    velk::LogError("%s (%d) flock Failed.[%d]", kSrc, __LINE__, rc);
    return -1;
  }
  velk::UniqueFd fd = store.Open();
  if (!fd) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  JsonPtr array(json_object_new_array());
  if (!array) {
    velk::LogError("%s:%d %s (%d) create json_array Failed.", kSrc, __LINE__,
                   "VELKCgiLoginUserCurrentLog", __LINE__);
    return -1;
  }
  const time_t now = time(nullptr);
  const velk::AccessDir access = store.Access();
  velk::LineReader in(fd.get());
  std::string_view line;
  off_t at = 0;
  bool overlong = false;
  while (in.Next(&line, &at, &overlong)) {
    if (overlong) continue;  // one garbled line, never a record
    JsonPtr record = ListedRecord(access, line, now);
    if (record) json_object_array_add(array.get(), record.release());
  }
  fd.reset();
  lock.reset();

  if (*entries != nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  return HandOut(array.get(), entries);
}

}  // namespace velk::maint

extern "C" int VELKCgiLoginUserCurrentLog(const char* sessPath, ConnectionEntry** entries) {
  return velk::Edge(-1, __func__,
                    [&] { return velk::maint::LoginUserCurrentLog(sessPath, entries); });
}
