// Multipart form parsing (RFC 7578) for the upload loaders: the body length,
// the boundary, the ordinary fields before the file part and the file
// part's header. The loaders read with UploadReadLine, one byte at a time,
// so that they leave the input at the first byte of the file data.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "common/log.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {
namespace {

constexpr int kLineSize = 65536;
constexpr int kFieldNameSize = 64;

bool IsBlankLine(const char* line) { return line[0] == '\r' && line[1] == '\n' && line[2] == '\0'; }

// An empty line: its line end alone (CR LF, or a bare LF). A line is text,
// so one that starts with a zero byte is empty too, as in every loader.
bool IsLineEnd(const char* line) {
  return line[0] == '\0' || IsBlankLine(line) || (line[0] == '\n' && line[1] == '\0');
}

// Reads the header lines after a part's Content-Disposition up to the
// empty line that ends them. A second Content-Disposition makes the part's
// names ambiguous: refused (-9), as by every loader.
bool SkipOtherHeaders(char* line, int size, UploadStatus* status) {
  for (;;) {
    if (UploadReadLine(line, size, status) != 0) {
      LogError("%s:%d failed to get line", kSrc, __LINE__);
      return false;
    }
    if (IsLineEnd(line)) return true;
    if (strncasecmp(line, "Content-Disposition:", 20) == 0) {
      status->code = -9;
      LogError("%s:%d second Content-Disposition in a part: %s", kSrc, __LINE__, line);
      return false;
    }
  }
}

void CallProgress(UploadProgressFn progress, const UploadStatus* st) {
  if (progress != nullptr) progress(st->received, st->total);
}

// Steps shared by VelkCgiLoadUploadParams and ...RestParams once the fields
// are loaded: line holds the file part's header line.
int FinishAtFilePart(UploadProgressFn progress, UploadStatus* status, char* line, char* name,
                     int nameSize, char* fileName, int fileNameSize) {
  CallProgress(progress, status);
  if (UploadParseDisposition(line, name, nameSize, fileName, fileNameSize) != 0) {
    status->code = -9;
    LogError("%s:%d failed to get filename, line=%s", kSrc, __LINE__, line);
    return -1;
  }
  if (!FileNameKeyAllowed(name)) {
    status->code = -9;
    LogError("%s:%d refused form name, line=%s", kSrc, __LINE__, line);
    return -1;
  }
  if (fileName[0] == '\0') {
    status->code = -8;
    LogError("%s:%d no filename exist, line=%s", kSrc, __LINE__, line);
    return -1;
  }
  if (!SkipOtherHeaders(line, kLineSize, status)) return -1;
  return 1;
}

}  // namespace

// edge: internal
extern "C" uint64_t UploadContentLength(void) {
  const char* text = getenv("CONTENT_LENGTH");
  if (text == nullptr || *text == '\0') {
    LogError("%s:%d failed to get CONTENT_LENGTH by getenv()", kSrc, __LINE__);
    return 0;
  }
  errno = 0;
  unsigned long long v = strtoull(text, nullptr, 10);
  if (v == 0 || v == ULLONG_MAX || strchr(text, '-') != nullptr) {
    LogError("%s:%d upload CONTENT_LENGTH must > 0, CONTENT_LENGTH =\"%s\" ", kSrc, __LINE__, text);
    return 0;
  }
  return v;
}

// edge: internal
extern "C" int UploadGetBoundary(char* buf, int size) {
  const char* type = getenv("CONTENT_TYPE");
  if (buf == nullptr || type == nullptr || size < 1) return -1;
  std::string b;
  switch (ContentTypeBoundary(type, &b)) {
    case BoundaryFound::kNone:
      LogError("%s:%d failed to get boundary= from CONTENT_TYPE: %s", kSrc, __LINE__, type);
      return -1;
    case BoundaryFound::kInvalid:
      LogError("%s:%d refused boundary of CONTENT_TYPE: %s", kSrc, __LINE__, type);
      return -1;
    case BoundaryFound::kValid:
      break;
  }
  // A boundary cut to the buffer would match no line of the body.
  if (b.size() + 3 > static_cast<size_t>(size)) {
    LogError("%s:%d boundary too long for the buffer (%d): %s", kSrc, __LINE__, size, type);
    return -1;
  }
  snprintf(buf, static_cast<size_t>(size), "--%s", b.c_str());
  return 0;
}

// edge: internal
extern "C" int UploadHeaderValue(const char* line, const char* key, char* buf, int size) {
  if (line == nullptr || key == nullptr || buf == nullptr || size <= 0) return -1;
  DispositionParams params;
  if (!ParseDisposition(line, &params)) {
    LogError("%s:%d failed to get %s from %s", kSrc, __LINE__, key, line);
    return -1;
  }
  const bool wantFile = strcmp(key, kFileNameKey) == 0;
  if (!wantFile && strcmp(key, kNameKey) != 0) return -1;
  if (!(wantFile ? params.hasFileName : params.hasName)) {
    LogError("%s:%d failed to get %s from %s", kSrc, __LINE__, key, line);
    return -1;
  }
  const std::string& value = wantFile ? params.fileName : params.name;
  int len = static_cast<int>(std::min<size_t>(value.size(), INT_MAX));
  if (size <= len) {
    LogError("%s:%d sizeName(%d) <= lenName(%d)", kSrc, __LINE__, size, len);
    return -1;
  }
  memset(buf, 0, static_cast<size_t>(size));
  memcpy(buf, value.data(), static_cast<size_t>(len));
  return 0;
}

// edge: internal
extern "C" int UploadLoadFields(CgiContext* ctx, char* line, int lineSize, const char* boundary,
                                UploadStatus* status, int maxCount, int headerFirst) {
  if (line == nullptr || boundary == nullptr || ctx == nullptr || status == nullptr ||
      lineSize < 1) {
    LogError("%s:%d bad param", kSrc, __LINE__);
    return -1;
  }
  if (!headerFirst && UploadReadLine(line, lineSize, status) != 0) {
    LogError("%s:%d failed to get line", kSrc, __LINE__);
    return -1;
  }
  bool checkBoundary = !headerFirst;
  int count = 0;
  for (;;) {
    if (checkBoundary) {
      const BoundaryLine kind = ClassifyBoundaryLine(line, boundary);
      if (kind == BoundaryLine::kClose) return 1;
      if (kind != BoundaryLine::kNext) {
        status->code = -9;
        LogError("%s:%d failed to check whether contains boundary %s from %s", kSrc, __LINE__,
                 boundary, line);
        return -1;
      }
    }
    checkBoundary = true;
    if (UploadReadLine(line, lineSize, status) != 0) {
      LogError("%s:%d failed to get line", kSrc, __LINE__);
      return -1;
    }
    DispositionParams part;
    if (!ParseDisposition(line, &part) || !part.hasName) {
      LogError("%s:%d failed to find 'name=\"' from %s", kSrc, __LINE__, line);
      LogError("%s:%d failed to find parameter 'name'", kSrc, __LINE__);
      status->code = -9;
      return -1;
    }
    if (part.hasFileName) {
      if (maxCount == 0) return 0;
      status->code = -9;
      return -1;
    }
    int nameLen = static_cast<int>(std::min<size_t>(part.name.size(), INT_MAX));
    if (nameLen + 1 > kFieldNameSize - 1 || part.name.find('\0') != std::string::npos) {
      LogError("%s:%d size(%d) <= len(%d)", kSrc, __LINE__, kFieldNameSize, nameLen + 1);
      LogError("%s:%d failed to find parameter 'name'", kSrc, __LINE__);
      status->code = -9;
      return -1;
    }
    char name[kFieldNameSize] = {0};
    memcpy(name, part.name.data(), static_cast<size_t>(nameLen));
    if (!FieldNameAllowed(name)) {
      LogError("%s:%d refused parameter name %s", kSrc, __LINE__, name);
      status->code = -9;
      return -1;
    }
    // The part's other header lines, up to the empty line that ends them;
    // then the value (CR LF lines before it are skipped).
    if (!SkipOtherHeaders(line, lineSize, status)) return -1;
    bool blank = false;  // a line end before the value: the empty value's
    for (;;) {
      if (UploadReadLine(line, lineSize, status) != 0) {
        LogError("%s:%d failed to get line", kSrc, __LINE__);
        return -1;
      }
      if (!IsBlankLine(line)) break;
      blank = true;
    }
    if (ClassifyBoundaryLine(line, boundary) != BoundaryLine::kOther) {
      // An empty value ("\r\n" before the delimiter) is not stored. A
      // boundary line straight after the headers has no line end of its
      // own before it: the other loaders read on to the next delimiter,
      // which one line cannot hold; refused.
      if (blank) continue;
      status->code = -9;
      LogError("%s:%d no line end before the boundary after %s", kSrc, __LINE__, name);
      return -1;
    }
    ++count;
    size_t len = strlen(line);
    if (len > 1 && line[len - 2] == '\r')
      line[len - 2] = '\0';
    else if (len == 1 && line[0] == '\n')
      line[0] = '\0';
    velk::cgi::SetCGIParam(ctx, name, line);
    if (maxCount > 0 && count >= maxCount) return 0;
    if (UploadReadLine(line, lineSize, status) != 0) {
      LogError("%s:%d failed to get line", kSrc, __LINE__);
      return -1;
    }
  }
}

// edge: internal
extern "C" int UploadParseDisposition(const char* line, char* name, int nameSize, char* fileName,
                                      int fileNameSize) {
  if (line == nullptr || fileName == nullptr || fileNameSize <= 0) return -1;
  memset(fileName, 0, static_cast<size_t>(fileNameSize));
  if (name != nullptr && nameSize > 0) memset(name, 0, static_cast<size_t>(nameSize));
  if (UploadHeaderValue(line, kNameKey, name, nameSize) != 0) {
    LogError("%s:%d failed to find name=\" from %s", kSrc, __LINE__, line);
    return -1;
  }
  if (UploadHeaderValue(line, kFileNameKey, fileName, fileNameSize) != 0) {
    LogError("%s:%d failed to find filename=\" from %s", kSrc, __LINE__, line);
    return -1;
  }
  StripClientPath(fileName);
  return 0;
}

// edge: internal
extern "C" int UploadSetFileParams(CgiContext* ctx, const char* path, const char* name,
                                   const char* fileName) {
  if (path == nullptr || name == nullptr || fileName == nullptr) return 0;
  char key[128];
  snprintf(key, sizeof key, "%s_tmp", name);
  velk::cgi::SetCGIParam(ctx, key, path);
  velk::cgi::SetCGIParam(ctx, name, fileName);
  return 1;
}

namespace {

// Where a loader puts the file part's names; none: it stops at the file
// part (or after its count of fields) without reading its header.
struct FilePartNames {
  char* name;
  int nameSize;
  char* fileName;
  int fileNameSize;
};

// The loaders' common run: the fields (at most count, 0 for all up to the
// file part), then, with names, the file part's header. 2 at the closing
// line, 1 at the file data (or after count fields), -1 on failure.
int LoadFieldsFrom(CgiContext* ctx, UploadProgressFn progress, UploadStatus* status,
                   const char* boundary, int count, const FilePartNames* names) {
  std::vector<char> line(kLineSize);
  int r = UploadLoadFields(ctx, line.data(), kLineSize, boundary, status, count, 0);
  if (r < 0) {
    LogError("%s:%d failed to load params", kSrc, __LINE__);
    return -1;
  }
  if (r == 1) {
    status->code = 1;
    return 2;
  }
  if (names == nullptr) {
    CallProgress(progress, status);
    return 1;
  }
  return FinishAtFilePart(progress, status, line.data(), names->name, names->nameSize,
                          names->fileName, names->fileNameSize);
}

// Starts a status record for the body: code 1 and total, or code -6, or
// -9 when the boundary cannot be had. true when loading may begin.
bool StartBody(UploadStatus* status, uint64_t total, char* boundary, int boundarySize) {
  *status = UploadStatus{};
  status->code = 1;
  status->total = total;
  if (status->total == 0) {
    status->code = -6;
    return false;
  }
  if (UploadGetBoundary(boundary, boundarySize) != 0) {
    LogError("%s:%d failed to get boundary", kSrc, __LINE__);
    status->code = -9;
    return false;
  }
  return true;
}

}  // namespace

int LoadUploadParams(CgiContext* ctx, UploadProgressFn progress, UploadStatus* status,
                     char* boundary, int boundarySize, char* name, int nameSize, char* fileName,
                     int fileNameSize) {
  if (status == nullptr) return -1;
  uint64_t total =
      UploadContentLength() - static_cast<uint64_t>(static_cast<int64_t>(g_consumed_bytes));
  int result = -1;
  const FilePartNames names{name, nameSize, fileName, fileNameSize};
  if (StartBody(status, total, boundary, boundarySize))
    result = LoadFieldsFrom(ctx, progress, status, boundary, 0, &names);
  if (result == -1 && status->code < 0) CallProgress(progress, status);
  return result;
}

int LoadUploadNumParams(CgiContext* ctx, int count, UploadProgressFn progress, UploadStatus* status,
                        char* boundary, int boundarySize) {
  if (status == nullptr) return -1;
  int result = -1;
  if (StartBody(status, UploadContentLength(), boundary, boundarySize))
    result = LoadFieldsFrom(ctx, progress, status, boundary, count, nullptr);
  g_consumed_bytes += static_cast<int32_t>(static_cast<uint32_t>(status->received));
  if (result == -1 && status->code < 0) CallProgress(progress, status);
  return result;
}

// VelkCgiLoadUploadNumParams stops with the boundary line after its last
// value still unread; this call reads and checks that line first, so the
// pair works on a well-formed body.
int LoadUploadRestParams(CgiContext* ctx, UploadProgressFn progress, UploadStatus* status,
                         const char* boundary, char* name, int nameSize, char* fileName,
                         int fileNameSize) {
  if (status == nullptr) return -1;
  const FilePartNames names{name, nameSize, fileName, fileNameSize};
  int result = -1;
  if (status->total == 0)
    status->code = -6;
  else
    result = LoadFieldsFrom(ctx, progress, status, boundary, 0, &names);
  if (result == -1 && status->code < 0) CallProgress(progress, status);
  return result;
}

}  // namespace upload
}  // namespace velk

extern "C" int VelkCgiLoadUploadParams(CgiContext* ctx, UploadProgressFn progress,
                                       UploadStatus* status, char* boundary, int boundarySize,
                                       char* name, int nameSize, char* fileName, int fileNameSize) {
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadParams(ctx, progress, status, boundary, boundarySize, name,
                                          nameSize, fileName, fileNameSize);
  });
}

extern "C" int VelkCgiLoadUploadNumParams(CgiContext* ctx, int count, UploadProgressFn progress,
                                          UploadStatus* status, char* boundary, int boundarySize) {
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadNumParams(ctx, count, progress, status, boundary, boundarySize);
  });
}

extern "C" int VelkCgiLoadUploadRestParams(CgiContext* ctx, UploadProgressFn progress,
                                           UploadStatus* status, const char* boundary, char* name,
                                           int nameSize, char* fileName, int fileNameSize) {
  return velk::upload::Guarded(-1, status, __func__, [&] {
    return velk::upload::LoadUploadRestParams(ctx, progress, status, boundary, name, nameSize,
                                              fileName, fileNameSize);
  });
}
