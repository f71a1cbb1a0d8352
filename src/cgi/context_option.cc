// Per-request options: eleven values kept as text in phOption.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cgi/cgi.h"
#include "common/edge.h"
#include "common/log.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kOptionHashSize = 256;
// Text handed to VelkCgiSetOption is cut to 1023 characters plus the NUL; VelkCgiSetSzOption
// bypasses this buffer.
constexpr size_t kValueBuf = 1024;

// The form decides which type VelkCgiSetOption takes from its variable argument. Storage is text
// in each case.
enum class Form { kSigned, kUnsigned, kText };

// (The names are stored in the table, not pointed to: a table of pointers
// is relocated, and its page written, in every process that loads the library.)
struct Option {
  char name[12];
  Form form;
  int record_index;  // position of the key of the same name in a session record
};

// Callers' option numbers index this table directly, so the rows must stay in the order of the
// VELKCGI_OPT_ constants. record_index is a separate numbering: the first row, "remember", has 6,
// while "host" has 0.
constexpr Option kOptions[VELKCGI_OPT_COUNT] = {
    {"remember", Form::kSigned, 6},  {"skipCheckIp", Form::kSigned, 8},
    {"velktoken", Form::kText, 7},   {"userType", Form::kSigned, 9},
    {"uid", Form::kUnsigned, 10},    {"gid", Form::kUnsigned, 11},
    {"webapi", Form::kText, 12},     {"app", Form::kText, 13},
    {"host", Form::kText, 0},        {"extra", Form::kText, 14},
    {"duration", Form::kSigned, 15},
};

}  // namespace

namespace velk {
namespace cgi {

int SetSzOption(CgiContext* ctx, unsigned int index, const char* text) {
  if (ctx == nullptr || index >= VELKCGI_OPT_COUNT || text == nullptr) return 0;
  // The table is created by the first store, so a request that sets no option has a null phOption,
  // which GetOption answers with the default.
  if (ctx->phOption == nullptr && (ctx->phOption = VLIBCSzHashAlloc(kOptionHashSize)) == nullptr) {
    velk::LogError("%s:%d VLIBCSzHashAlloc failed, reason=%s", kSrc, __LINE__, strerror(errno));
    return 0;
  }
  if (VLIBCSzHashSetValue(&ctx->phOption, kOptions[index].name, text) < 0) {
    velk::LogError("%s:%d VLIBCSzHashSetValue failed, reason=%s", kSrc, __LINE__, strerror(errno));
    return 0;
  }
  return 1;
}

const char* GetOption(CgiContext* ctx, unsigned int index, const char* defaultText) {
  if (ctx == nullptr || index >= VELKCGI_OPT_COUNT || ctx->phOption == nullptr) return defaultText;
  const char* v = VLIBCSzHashGetValue(ctx->phOption, kOptions[index].name);
  return v != nullptr ? v : defaultText;
}

int CheckOption(CgiContext* ctx, unsigned int index, const char* text) {
  if (ctx == nullptr || text == nullptr || index >= VELKCGI_OPT_COUNT) return 0;
  const char* v = GetOption(ctx, index, nullptr);
  return v != nullptr && strcmp(v, text) == 0 ? 1 : 0;
}

// 0 is a real position ("host"), so callers must test for -1 to detect a bad index.
int OptionToCurIndex(unsigned int index) {
  return index < VELKCGI_OPT_COUNT ? kOptions[index].record_index : -1;
}

int SetNumberOption(CgiContext* ctx, unsigned int index, long long value) {
  if (ctx == nullptr || index >= VELKCGI_OPT_COUNT || kOptions[index].form == Form::kText) return 0;
  char buf[kValueBuf];
  snprintf(buf, sizeof buf, "%lld", value);
  return SetSzOption(ctx, index, buf);
}

int SetTextOption(CgiContext* ctx, unsigned int index, const char* text) {
  if (ctx == nullptr || index >= VELKCGI_OPT_COUNT || text == nullptr) return 0;
  char buf[kValueBuf];
  snprintf(buf, sizeof buf, "%s", text);
  return SetSzOption(ctx, index, buf);
}

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiSetSzOption(CgiContext* ctx, unsigned int index, const char* text) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::SetSzOption(ctx, index, text); });
}

// Formats the one argument outside the guard, which is around storing it.
// edge: cannot throw
int VelkCgiSetOption(CgiContext* ctx, unsigned int index, ...) {
  if (ctx == nullptr || index >= VELKCGI_OPT_COUNT) return 0;
  char buf[kValueBuf];
  va_list ap;
  va_start(ap, index);
  bool ok = true;
  switch (kOptions[index].form) {
    case Form::kSigned:
      snprintf(buf, sizeof buf, "%d", va_arg(ap, int));
      break;
    case Form::kUnsigned:
      snprintf(buf, sizeof buf, "%u", va_arg(ap, unsigned int));
      break;
    case Form::kText: {
      const char* s = va_arg(ap, const char*);
      if (s == nullptr)
        ok = false;  // no text to store
      else
        snprintf(buf, sizeof buf, "%s", s);
      break;
    }
  }
  va_end(ap);
  if (!ok) return 0;
  return velk::Edge(0, __func__, [&] { return velk::cgi::SetSzOption(ctx, index, buf); });
}

const char* VelkCgiGetOption(CgiContext* ctx, unsigned int index, const char* defaultText) {
  return velk::Edge(defaultText, __func__,
                    [&] { return velk::cgi::GetOption(ctx, index, defaultText); });
}

int VelkCgiCheckOption(CgiContext* ctx, unsigned int index, const char* text) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::CheckOption(ctx, index, text); });
}

int VelkCgiOptionToCurIndex(unsigned int index) {
  return velk::Edge(-1, __func__, [&] { return velk::cgi::OptionToCurIndex(index); });
}

}  // extern "C"
