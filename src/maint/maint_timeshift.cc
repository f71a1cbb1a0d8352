// VelkCgiChangeAuthorizeTime: shifts the two time fields of a session file in
// the five-field form "a:b:c:t1:t2" by a number of seconds (after the clock
// has been set, say).
//
// Both sides use ":" to split and to join the fields, so a shift can be run
// again on its own output. Fields 1 to 3 are copied as they are, empty ones
// included, so nothing of a line is lost.
//
// The shift is one of the store's rewrites: under its exclusive lock, through
// a temporary file of its own (the store's may hold a sweep's prepared
// rewrite between the sweep's two locks). Every line is checked before anything is
// replaced; one line that is not in the form (every line of the JSON session
// records, for one) leaves the file whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/edge.h"
#include "common/files.h"
#include "common/log.h"
#include "maint/maint_internal.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";

// A decimal number: an optional sign and at least one digit, nothing else.
bool ParseDecimal(std::string_view text, long* out) {
  if (text.empty() || text.size() > 24) return false;
  std::string copy(text);
  const char* p = copy.c_str();
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long value = strtol(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = value;
  return true;
}

// Reads the store and writes the shifted lines to out. 1, or 0 with the
// error recorded and logged.
int ShiftInto(FILE* in, velk::AtomicWriter* out, long amount) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int result = 1;
  std::string shifted;
  while ((n = getline(&line, &cap, in)) >= 0) {
    std::string_view text(line, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) continue;
    if (!velk::ShiftFiveFieldLine(text, amount, &shifted)) {
      VLIBCErrSetEx(VLIBC_ERR_FORMAT, __FILE__, __LINE__);
      velk::LogError("%s(%d): %s format error", kSrc, __LINE__, "current.users");
      result = 0;
      break;
    }
    shifted.push_back('\n');
    if (!out->Write(shifted)) {
      VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
      velk::LogError("%s(%d): file write fail", kSrc, __LINE__);
      result = 0;
      break;
    }
  }
  if (result == 1 && ferror(in)) {
    VLIBCErrSetEx(VLIBC_ERR_READ, __FILE__, __LINE__);
    velk::LogError("%s(%d): file read fail", kSrc, __LINE__);
    result = 0;
  }
  free(line);
  return result;
}

}  // namespace

namespace velk {

bool ShiftFiveFieldLine(std::string_view line, long amount, std::string* out) {
  std::string_view fields[5];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t colon = line.find(':', start);
    if (count == 5) return false;
    fields[count++] = line.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != 5) return false;
  long t1 = 0, t2 = 0;
  if (!ParseDecimal(fields[3], &t1) || !ParseDecimal(fields[4], &t2)) return false;
  if (__builtin_add_overflow(t1, amount, &t1) || __builtin_add_overflow(t2, amount, &t2)) {
    return false;
  }
  out->assign(fields[0]);
  for (int i = 1; i < 3; ++i) {
    out->push_back(':');
    out->append(fields[i]);
  }
  out->append(":" + std::to_string(t1) + ":" + std::to_string(t2));
  return true;
}

}  // namespace velk

namespace velk::maint {

int ChangeAuthorizeTime(CgiContext* ctx, long amount) {
  if (ctx == nullptr || ctx->szSessFile == nullptr || ctx->szLockFile == nullptr) {
    velk::LogError("%s:%d Bad parameters", kSrc, __LINE__);
    return 0;
  }
  const velk::session::Store store(ctx);
  velk::session::StoreLock lock;
  if (store.Exclude(&lock) != 0) {
    velk::LogError("%s (%d) VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return 0;
  }
  velk::UniqueFile in = store.Stream();
  velk::AtomicWriter out;
  if (!in || !store.Begin(&out, true)) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    velk::LogError("%s(%d): file open error, reason=%m", kSrc, __LINE__);
    return 0;
  }
  const int result = ShiftInto(in.get(), &out, amount);
  in.reset();
  if (result != 1) return 0;  // the writer not committed removes its file
  switch (store.Commit(&out)) {
    case 0:
      return 1;
    case 3:
      VLIBCErrSetEx(VLIBC_ERR_RENAME, __FILE__, __LINE__);
      velk::LogError("%s(%d): VLIBCSysRename fail[%m]", kSrc, __LINE__);
      return 0;
    default:
      VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
      velk::LogError("%s(%d): fsync fail", kSrc, __LINE__);
      return 0;
  }
}

}  // namespace velk::maint

extern "C" int VelkCgiChangeAuthorizeTime(CgiContext* ctx, long amount) {
  return velk::Edge(0, __func__, [&] { return velk::maint::ChangeAuthorizeTime(ctx, amount); });
}
