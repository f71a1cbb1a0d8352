// The raw parameter line of a request: the query string, or the body that a
// POST request sends on standard input (RFC 3875 sections 4.1.7, 4.2).
#include "cgi/param_line.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "decode/decode.h"
#include "decrypt/decrypt.h"
#include "velkcgi.h"

namespace velk {
namespace cgi {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr size_t kQueryBufferSize = 65536;
// snprintf's limit: one byte less than the buffer, so at most 65534
// characters of the query are kept.
constexpr size_t kQueryLimit = kQueryBufferSize - 1;
// The defaults of the settings "form_body_max_bytes", "form_body_max_params"
// and "form_body_timeout" (seconds).
constexpr long long kDefaultMaxBodyBytes = 1024 * 1024;
constexpr long long kDefaultMaxParams = 10000;
constexpr long long kDefaultBodySeconds = 60;

// CONTENT_LENGTH as a decimal number, read like atoi but without its
// undefined behaviour on overflow: values beyond the int range saturate.
int ContentLength(const char* text) {
  long long n = strtoll(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// What the login settings allow a parameter body.
struct BodyLimits {
  long long max_bytes;
  long long max_params;
  long long timeout_ms;
};

BodyLimits Limits() {
  static const char* const keys[] = {"form_body_max_bytes", "form_body_max_params",
                                     "form_body_timeout"};
  const long long fallbacks[] = {kDefaultMaxBodyBytes, kDefaultMaxParams, kDefaultBodySeconds};
  long long numbers[3];
  LoginSettingNumbers(keys, fallbacks, numbers, 3);
  BodyLimits l;
  l.max_bytes = numbers[0];
  l.max_params = numbers[1];
  long long seconds = numbers[2];
  l.timeout_ms = seconds > LLONG_MAX / 1000 ? LLONG_MAX : seconds * 1000;
  return l;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The number of pairs the pair parser finds in line (without changing it).
size_t CountPairs(const char* line, size_t stop_after) {
  size_t n = 0;
  const char* pos = line;
  while (*pos != '\0' && n <= stop_after) {
    const char* equals = strchr(pos, '=');
    if (equals == nullptr) break;
    ++n;
    const char* amp = strchr(equals + 1, '&');
    if (amp == nullptr) break;
    pos = amp + 1;
  }
  return n;
}

// Reads into at (room for size bytes) what arrives before the deadline
// (monotonic ms): the bytes read, or 0 when the input ends or fails or (with
// *late set) the deadline passes first.
size_t ReadArrived(char* at, size_t size, long long deadline, bool* late) {
  for (;;) {
    long long left = deadline - NowMs();
    if (left <= 0) {
      *late = true;
      return 0;
    }
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 0;
    if (ready == 0) {
      *late = true;
      return 0;
    }
    ssize_t n = read(STDIN_FILENO, at, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

// The body so far: one heap buffer for the announced length (never more
// than the body limit) that is not cleared, so that only the pages the
// bytes that arrived fill become memory of the process.
class Body {
 public:
  ~Body() { free(buf_); }
  char* Release() {
    char* b = buf_;
    buf_ = nullptr;
    return b;
  }
  char* data() { return buf_; }
  size_t size() const { return got_; }

  // Reads until want bytes arrived, the input ends or fails, or the deadline
  // (monotonic ms) passes; false only when memory runs out.
  bool Read(size_t want, long long deadline, bool* late) {
    *late = false;
    buf_ = static_cast<char*>(malloc(want + 1));
    if (buf_ == nullptr) return false;
    while (got_ < want) {
      size_t n = ReadArrived(buf_ + got_, want - got_, deadline, late);
      if (n == 0) break;
      got_ += n;
    }
    buf_[got_] = '\0';
    return true;
  }

 private:
  char* buf_ = nullptr;
  size_t got_ = 0;
};

// A body shorter than announced (or refused): forms of the web interface
// then take their parameters from the query of the page that sent them.
// Without a referrer the loader fails and the line getter returns what
// arrived.
char* FailedRead(BodyMode mode, Body* body) {
  const bool load = mode == BodyMode::kLoad;
  const char* referer = getenv("HTTP_REFERER");
  if (referer == nullptr) return load ? nullptr : body->Release();
  size_t referer_length = strlen(referer);
  char* buf = static_cast<char*>(calloc(referer_length + 1, 1));
  if (buf == nullptr) {
    if (load)
      LogError("%s(%d)Failed to realloc reason=%m", kSrc, __LINE__);
    else
      LogError("%s(%d)Failed to realloc reason=%s", kSrc, __LINE__, strerror(errno));
    return nullptr;
  }
  memcpy(buf, referer, referer_length);
  if (char* question = strchr(buf, '?')) memmove(buf, question + 1, strlen(question + 1) + 1);
  return buf;
}

int g_refused = VELKCGI_BODY_OK;

// What CONTENT_LENGTH asks for, against the limits (logged and refused as
// it must be before anything is read).
struct BodyStart {
  enum Kind {
    kAbsent,      // no CONTENT_LENGTH
    kOverflow,    // a length no buffer is made for
    kEmpty,       // nothing to read
    kAboveLimit,  // above "form_body_max_bytes": not read
    kRead,        // n bytes to read before the deadline
  } kind;
  int n = 0;
  long long deadline = 0;
  BodyLimits limits{};
};

BodyStart StartBody(bool load) {
  g_refused = VELKCGI_BODY_OK;
  BodyStart s{BodyStart::kAbsent};
  const char* length_text = getenv("CONTENT_LENGTH");
  if (length_text == nullptr) return s;
  const int n = ContentLength(length_text);
  if (n > 0 && 5LL * n > INT_MAX) {
    g_refused = VELKCGI_BODY_TOO_LARGE;
    if (load) {
      errno = EOVERFLOW;
      LogError("%s(%d)Failed to malloc, reason=%m", kSrc, __LINE__);
    } else {
      LogError("%s(%d)Failed to malloc, reason=CONTENT_LENGTH too large:%d", kSrc, __LINE__, n);
    }
    s.kind = BodyStart::kOverflow;
    return s;
  }
  if (n <= 0) {
    s.kind = BodyStart::kEmpty;
    return s;
  }
  s.limits = Limits();
  if (n > s.limits.max_bytes) {
    // Nothing of it is read: a parameter body is small, files go through
    // the upload readers.
    g_refused = VELKCGI_BODY_TOO_LARGE;
    LogError("%s(%d)Request body refused: CONTENT_LENGTH %d is above the limit of %lld bytes", kSrc,
             __LINE__, n, s.limits.max_bytes);
    s.kind = BodyStart::kAboveLimit;
    return s;
  }
  const long long start = NowMs();
  s.kind = BodyStart::kRead;
  s.n = n;
  s.deadline = s.limits.timeout_ms > LLONG_MAX - start ? LLONG_MAX : start + s.limits.timeout_ms;
  return s;
}

void LogShort(size_t got, const BodyStart& s) {
  g_refused = VELKCGI_BODY_TOO_SLOW;
  LogError("%s(%d)Request body refused: %zu of %d bytes after %lld ms", kSrc, __LINE__, got, s.n,
           s.limits.timeout_ms);
}

void LogTooManyPairs(const BodyStart& s) {
  g_refused = VELKCGI_BODY_TOO_LARGE;
  LogError("%s(%d)Request body refused: more than %lld parameters", kSrc, __LINE__,
           s.limits.max_params);
}

// The piece of a body that ReadBodyPairs holds at first; a pair longer
// than that makes it grow (to the body's length at most).
constexpr size_t kPieceBytes = 16 * 1024;

}  // namespace

int BodyRefused() { return g_refused; }

char* ReadBodyLine(BodyMode mode) {
  const bool load = mode == BodyMode::kLoad;
  const BodyStart s = StartBody(load);
  Body body;
  bool late = false;
  switch (s.kind) {
    case BodyStart::kAbsent:
      return nullptr;
    case BodyStart::kOverflow:
      return load ? nullptr : static_cast<char*>(calloc(1, 1));
    case BodyStart::kEmpty:
      if (!body.Read(0, 0, &late)) {
        LogError("%s(%d)Failed to malloc, reason=%s", kSrc, __LINE__, strerror(errno));
        return nullptr;
      }
      return body.Release();
    case BodyStart::kAboveLimit:
      if (!body.Read(0, 0, &late)) return nullptr;
      return FailedRead(mode, &body);
    case BodyStart::kRead:
      break;
  }
  if (!body.Read(static_cast<size_t>(s.n), s.deadline, &late)) {
    if (load)
      LogError("%s(%d)Failed to malloc, reason=%m", kSrc, __LINE__);
    else
      LogError("%s(%d)Failed to malloc, reason=%s", kSrc, __LINE__, strerror(errno));
    return nullptr;
  }
  if (body.size() != static_cast<size_t>(s.n)) {
    if (late) LogShort(body.size(), s);
    return FailedRead(mode, &body);
  }
  if (load && CountPairs(body.data(), static_cast<size_t>(s.limits.max_params)) >
                  static_cast<size_t>(s.limits.max_params)) {
    LogTooManyPairs(s);
    return FailedRead(mode, &body);
  }
  return body.Release();
}

bool ReadBodyPairs(const std::function<void(const char* name, const char* value)>& store,
                   char** fallback) {
  *fallback = nullptr;
  const BodyStart s = StartBody(true);
  Body none;  // what FailedRead is given: the loader's rules never return the body
  switch (s.kind) {
    case BodyStart::kAbsent:
    case BodyStart::kOverflow:
      return false;
    case BodyStart::kEmpty:
      return true;
    case BodyStart::kAboveLimit:
      *fallback = FailedRead(BodyMode::kLoad, &none);
      return false;
    case BodyStart::kRead:
      break;
  }
  const size_t n = static_cast<size_t>(s.n);
  const auto max_pairs = static_cast<size_t>(s.limits.max_params);
  const bool plus_is_blank = decode::RequestMethodKind() == decode::kMethodPost;
  size_t room = std::min(n, kPieceBytes);
  MallocPtr<char> buf(static_cast<char*>(malloc(room + 1)));
  if (buf == nullptr) {
    LogError("%s(%d)Failed to malloc, reason=%m", kSrc, __LINE__);
    return false;
  }
  size_t pairs = 0;
  bool over = false;   // more pairs than allowed: the rest is only read to its end
  bool ended = false;  // the line ended at a NUL: likewise
  auto visit = [&](const char* name, const char* value) {
    if (++pairs > max_pairs) {
      over = true;
      return false;
    }
    store(name, value);
    return true;
  };
  size_t held = 0;  // bytes of a pair still to come at the start of buf
  size_t got = 0;
  bool late = false;
  while (got < n) {
    if (held == room) {
      // One pair fills the piece: it grows, the pair staying whole.
      const size_t grown = std::min(n, 2 * room);
      auto* bigger = static_cast<char*>(realloc(buf.get(), grown + 1));
      if (bigger == nullptr) {
        LogError("%s(%d)Failed to malloc, reason=%m", kSrc, __LINE__);
        return false;
      }
      static_cast<void>(buf.release());
      buf.reset(bigger);
      room = grown;
    }
    // The piece is filled before it is split, so that a pair is looked at
    // again only when it did not fit.
    char* const piece = buf.get() + held;
    const size_t want = std::min(room - held, n - got);
    size_t filled = 0;
    while (filled < want) {
      size_t r = ReadArrived(piece + filled, want - filled, s.deadline, &late);
      if (r == 0) break;
      filled += r;
    }
    if (filled == 0) break;
    got += filled;
    if (over || ended) continue;  // held stays 0: the next bytes overwrite these
    char* end = piece + filled;
    *end = '\0';
    bool final = got == n;
    if (auto* nul = static_cast<char*>(memchr(piece, '\0', filled))) {
      end = nul;
      final = true;
      ended = true;
    }
    char* rest = TakePairs(buf.get(), end, final, plus_is_blank, visit);
    held = final || over ? 0 : static_cast<size_t>(end - rest);
    if (held > 0) memmove(buf.get(), rest, held);
  }
  if (got != n) {
    if (late) LogShort(got, s);
    *fallback = FailedRead(BodyMode::kLoad, &none);
    return false;
  }
  if (over) {
    LogTooManyPairs(s);
    *fallback = FailedRead(BodyMode::kLoad, &none);
    return false;
  }
  return true;
}

char* QueryLine(bool whole_buffer) {
  const char* query = getenv("QUERY_STRING");
  if (query == nullptr) return nullptr;
  const size_t size = whole_buffer ? kQueryBufferSize : std::min(strlen(query) + 1, kQueryLimit);
  char* buf = static_cast<char*>(malloc(size));
  if (buf == nullptr) {
    LogError("%s(%d)Failed to malloc, reason=%s", kSrc, __LINE__, strerror(errno));
    return nullptr;
  }
  snprintf(buf, std::min(size, kQueryLimit), "%s", query);
  return buf;
}

}  // namespace cgi
}  // namespace velk

namespace velk {
namespace cgi {

char* GetGETParamLine(bool whole_buffer) {
  char* line = QueryLine(whole_buffer);
  if (line == nullptr) return nullptr;
  return decrypt::DetectAndDecryptParamLine(line);
}

char* GetParamLine() {
  int kind = decode::RequestMethodKind();
  if (kind == decode::kMethodGet || kind == decode::kMethodHead) return GetGETParamLine();
  char* line = ReadBodyLine(BodyMode::kLine);
  if (line == nullptr) return nullptr;
  return decrypt::DetectAndDecryptParamLine(line);
}

}  // namespace cgi
}  // namespace velk

extern "C" {

char* VelkCgiGetGETParamLine(void) {
  return velk::Edge<char*>(nullptr, __func__, [] { return velk::cgi::GetGETParamLine(); });
}

char* VelkCgiGetParamLine(void) {
  return velk::Edge<char*>(nullptr, __func__, [] { return velk::cgi::GetParamLine(); });
}

int VelkCgiParamBodyRefused(void) {
  return velk::Edge(VELKCGI_BODY_OK, __func__, [] { return velk::cgi::BodyRefused(); });
}

}  // extern "C"
