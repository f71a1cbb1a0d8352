// The raw parameter line of a request: the query string, or the body that a
// POST request sends on standard input (RFC 3875 sections 4.1.7, 4.2).
#include "cgi/param_line.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi/cgi_internal.h"
#include "common/log.h"
#include "velkcgi.h"

namespace velk {
namespace cgi {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr size_t kQueryBufferSize = 65536;
// snprintf's limit: one byte less than the buffer, so at most 65534
// characters of the query are kept.
constexpr size_t kQueryLimit = kQueryBufferSize - 1;
constexpr size_t kEmptyBodyBufferSize = 2047;

// CONTENT_LENGTH as a decimal number, read like atoi but without its
// undefined behaviour on overflow: values beyond the int range saturate.
int ContentLength(const char* text) {
  long long n = strtoll(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// Reads until want bytes arrived, the input ends or fails: one read of a
// pipe returns only what the client has sent so far.
size_t ReadFully(char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(STDIN_FILENO, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

char* ReadBodyLine(BodyMode mode) {
  const bool load = mode == BodyMode::kLoad;
  const char* length_text = getenv("CONTENT_LENGTH");
  if (length_text == nullptr) return nullptr;
  const int n = ContentLength(length_text);

  size_t size = kEmptyBodyBufferSize;
  if (n > 0) {
    long long wanted = 5LL * n;
    if (wanted > INT_MAX) {
      if (load) {
        errno = EOVERFLOW;
        LogError("%s(%d)Failed to malloc, reason=%m", kSrc, __LINE__);
        return nullptr;
      }
      LogError("%s(%d)Failed to malloc, reason=CONTENT_LENGTH too large:%d", kSrc, __LINE__, n);
      return static_cast<char*>(calloc(1, 1));
    }
    size = static_cast<size_t>(wanted);
  }
  char* buf = static_cast<char*>(calloc(size, 1));
  if (buf == nullptr) {
    if (load)
      LogError("%s(%d)Failed to malloc, reason=%m", kSrc, __LINE__);
    else
      LogError("%s(%d)Failed to malloc, reason=%s", kSrc, __LINE__, strerror(errno));
    return nullptr;
  }
  if (n <= 0) {
    return buf;
  }

  size_t got = ReadFully(buf, static_cast<size_t>(n));
  if (got == static_cast<size_t>(n)) {
    buf[got] = '\0';
    return buf;
  }

  // A body shorter than announced: forms of the web interface then take
  // their parameters from the query of the page that sent them.
  const char* referer = getenv("HTTP_REFERER");
  if (referer == nullptr) {
    if (load) {
      free(buf);
      return nullptr;
    }
    return buf;  // what arrived, terminated by the zero fill
  }
  // The buffer sized for the announced body is given back untouched: a
  // client that announces far more than it sends must not make the process
  // clear (and so commit) memory for bytes that never came.
  size_t referer_length = strlen(referer);
  free(buf);
  buf = static_cast<char*>(calloc(referer_length + 1, 1));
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

char* QueryLine() {
  const char* query = getenv("QUERY_STRING");
  if (query == nullptr) return nullptr;
  char* buf = static_cast<char*>(malloc(kQueryBufferSize));
  if (buf == nullptr) {
    LogError("%s(%d)Failed to malloc, reason=%s", kSrc, __LINE__, strerror(errno));
    return nullptr;
  }
  snprintf(buf, kQueryLimit, "%s", query);
  return buf;
}

}  // namespace cgi
}  // namespace velk

extern "C" {

VELKCGI_EXPORT char* VelkCgiGetGETParamLine(void) {
  char* line = velk::cgi::QueryLine();
  if (line == nullptr) return nullptr;
  return VelkCgiDetectAndDecryptParamLine(line);
}

VELKCGI_EXPORT char* VelkCgiGetParamLine(void) {
  int kind = VelkCgiRequestMethodKind();
  if (kind == velk::cgi::kMethodGet || kind == velk::cgi::kMethodHead)
    return VelkCgiGetGETParamLine();
  char* line = velk::cgi::ReadBodyLine(velk::cgi::BodyMode::kLine);
  if (line == nullptr) return nullptr;
  return VelkCgiDetectAndDecryptParamLine(line);
}

}  // extern "C"
