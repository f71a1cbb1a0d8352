// Whole-body upload: a complete multipart/form-data body (RFC 7578) read
// through the 64 KiB window into two tables of the caller: ordinary fields
// and the client file names into one, the stored files' paths into the
// other. Any number of parts, several files, values over several lines.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/log.h"
#include "upload/copy_loop.h"
#include "upload/upload_internal.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace upload {
namespace {

enum class Kind { kField, kFile, kEmptyFile };

// Appends n bytes of text at u to value, up to a zero byte among them.
// false when the value cannot grow (code set): a large value under the
// process's memory limit must fail the upload, not end the process.
bool AppendText(UploadReadBuffer* rb, std::string* value, const char* u, size_t n) {
  try {
    value->append(u, strnlen(u, n));
  } catch (const std::bad_alloc&) {
    LogError("%s:%d Alloc Memory Fail", kSrc, __LINE__);
    rb->status->code = -9;
    return false;
  }
  return true;
}

// Reads a field value: from the window's cursor up to the delimiter, which
// may lie several lines (and refills) later. The window then begins with
// the boundary line. false on failure (code set).
bool ReadValue(UploadReadBuffer* rb, std::string* value) {
  const size_t d = static_cast<size_t>(rb->delimiterLength);
  for (;;) {
    if (static_cast<size_t>(rb->length) <= d && UploadBufferFill(rb) == 0) {
      LogError("%s:%d Cannot fill buffer[%d]", kSrc, __LINE__, rb->length);
      rb->status->code = -9;
      return false;
    }
    const char* u = rb->cursor;
    const size_t len = static_cast<size_t>(rb->length);
    // The value is kept as text: a zero byte ends what it keeps. The
    // delimiter is still looked for in all unread bytes, so a zero byte in
    // a value never lets the value swallow the parts after it.
    const char* hit = FindDelimiter(u, len, rb->delimiter, d);
    if (hit != nullptr) {
      size_t n = static_cast<size_t>(hit - u);
      if (!AppendText(rb, value, u, n)) return false;
      rb->cursor += n + 1;
      rb->length -= static_cast<int32_t>(n + 1);
      if (!value->empty() && value->back() == '\r') value->pop_back();
      return true;
    }
    if (len > d) {
      size_t n = len - d;
      if (!AppendText(rb, value, u, n)) return false;
      rb->cursor += n;
      rb->length -= static_cast<int32_t>(n);
    }
  }
}

}  // namespace

int LoadUploadAll(VLIBC_SZHASH** params, VLIBC_SZHASH** files, const char* dir,
                  UploadProgressFn progress) {
  int result = -9;
  UploadStatus status = {};
  std::optional<HangUpGuard> hangUp;
  std::optional<NonBlockingInput> nonblocking;
  std::unique_ptr<UploadReadBuffer> rb;
  do {
    if (params == nullptr || files == nullptr || *params == nullptr || *files == nullptr ||
        dir == nullptr || *dir == '\0') {
      LogError("%s:%d bad parameters", kSrc, __LINE__);
      break;
    }
    status.code = 1;
    status.total =
        UploadContentLength() - static_cast<uint64_t>(static_cast<int64_t>(g_consumed_bytes));
    if (status.total == 0) {
      result = -6;
      break;
    }
    hangUp.emplace();
    nonblocking.emplace();
    // The window is large: keep it off the stack.
    rb = std::make_unique<UploadReadBuffer>();
    memset(rb.get(), 0, sizeof *rb);
    rb->capacity = kWindow;
    rb->cursor = rb->data;
    rb->status = &status;
    if (UploadGetBoundary(rb->boundary, sizeof rb->boundary) != 0) {
      LogError("%s:%d failed to get boundary", kSrc, __LINE__);
      break;
    }
    rb->boundaryLength = static_cast<int32_t>(strlen(rb->boundary));
    snprintf(rb->delimiter, sizeof rb->delimiter, "\n%.254s", rb->boundary);
    rb->delimiterLength = static_cast<int32_t>(strlen(rb->delimiter));
    const std::string closing = std::string(rb->boundary) + "--";

    bool failed = false;
    int fileCode = -9;
    for (;;) {
      const char* line = UploadBufferGetLine(rb.get());
      if (line == nullptr) {
        LogError("%s:%d failed to read boundary", kSrc, __LINE__);
        status.code = -9;
      } else if (closing == line) {
        break;
      }
      line = UploadBufferGetLine(rb.get());
      if (line == nullptr) {
        LogError("%s:%d incomplete line", kSrc, __LINE__);
        status.code = -9;
        break;
      }
      char name[64];
      if (UploadHeaderValue(line, kNameKey, name, sizeof name) != 0) {
        LogError("%s:%d cannot get parameter name", kSrc, __LINE__);
        status.code = -9;
        break;
      }
      Kind kind = Kind::kField;
      auto fileName = std::make_unique<char[]>(4096);
      if (strstr(line, kFileNameKey) != nullptr &&
          UploadHeaderValue(line, kFileNameKey, fileName.get(), 4096) == 0) {
        if (VLIBCSzHashSetValue(params, name, fileName.get()) < 0) {
          LogError("%s:%d failed to set param %s=%s", kSrc, __LINE__, name, fileName.get());
          status.code = -9;
          break;
        }
        kind = fileName[0] != '\0' ? Kind::kFile : Kind::kEmptyFile;
      }
      for (;;) {
        line = UploadBufferGetLine(rb.get());
        if (line == nullptr) {
          LogError("%s:%d incomplete line", kSrc, __LINE__);
          status.code = -9;
          break;
        }
        if (*line == '\0') break;
      }
      if (kind == Kind::kField) {
        std::string value;
        bool ok = ReadValue(rb.get(), &value);
        if (ok && VLIBCSzHashSetValue(params, name, value.c_str()) < 0) {
          LogError("%s:%d failed to set param %s=%s", kSrc, __LINE__, name, value.c_str());
          status.code = -9;
          ok = false;
        }
        if (!ok) {
          LogError("%s:%d failed to read parameter", kSrc, __LINE__);
          failed = true;
          break;
        }
      } else if (kind == Kind::kFile) {
        char path[4095] = {0};
        char key[256];
        snprintf(key, sizeof key, "%s_tmp", name);
        bool ok = UploadMakeTempPath(dir, &status, path, sizeof path) != 0;
        if (ok && VLIBCSzHashSetValue(files, key, path) < 0) {
          LogError("%s:%d failed to set param %s=%s", kSrc, __LINE__, key, path);
          status.code = -9;
          ok = false;
        }
        if (ok) ok = UploadCopyToBoundary(rb.get(), path, -1, nullptr) != 0;
        if (!ok) {
          LogError("%s:%d failed to read file. %llu/%llu", kSrc, __LINE__,
                   static_cast<unsigned long long>(status.received),
                   static_cast<unsigned long long>(status.total));
          // The caller learns why the file could not be stored (no space,
          // no permission, ...), as from the other copies.
          fileCode = status.code < 0 ? status.code : -9;
          failed = true;
          break;
        }
      } else if (UploadBufferGetLine(rb.get()) == nullptr) {
        LogError("%s:%d incomplete line", kSrc, __LINE__);
        failed = true;
        break;
      }
      if (progress != nullptr) progress(status.received, status.total);
    }
    if (failed) {
      result = fileCode;
      break;
    }
    if (status.received != status.total || rb->length != 0)
      result = -5;
    else
      result = status.code;
  } while (false);
  if (result != 1) UploadDrainInput(nullptr);
  return result;
}

}  // namespace upload
}  // namespace velk

extern "C" int VelkCgiLoadUploadAll(VLIBC_SZHASH** params, VLIBC_SZHASH** files, const char* dir,
                                    UploadProgressFn progress) {
  return velk::Edge(-9, __func__,
                    [&] { return velk::upload::LoadUploadAll(params, files, dir, progress); });
}
