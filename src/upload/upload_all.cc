// Whole-body upload: a complete multipart/form-data body (RFC 7578) read
// through the 64 KiB window (file data in large chunks past it) into two
// tables of the caller: ordinary fields and the client file names into
// one, the stored files' paths into the other. Any number of parts,
// several files, values over several lines.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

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
bool ReadValue(UploadReadBuffer* rb, std::string* value, size_t* budget) {
  const size_t d = static_cast<size_t>(rb->delimiterLength);
  for (;;) {
    const char* u = rb->cursor;
    const size_t len = static_cast<size_t>(rb->length);
    // The value is kept as text: a zero byte ends what it keeps. The
    // delimiter is still looked for in all unread bytes, so a zero byte in
    // a value never lets the value swallow the parts after it.
    const char* hit = FindDelimiter(u, len, rb->delimiter, d);
    // Field values are kept in memory: all of them together stay within
    // the limit of a form body. The CR before a delimiter is never taken
    // before the delimiter is found (d + 1 bytes stay), so it never counts.
    size_t n = hit != nullptr ? static_cast<size_t>(hit - u) : len > d + 1 ? len - d - 1 : 0;
    const size_t kept = hit != nullptr && n > 0 && u[n - 1] == '\r' ? n - 1 : n;
    if (kept > *budget) {
      LogError("%s:%d field values above form_body_max_bytes", kSrc, __LINE__);
      rb->status->code = -9;
      return false;
    }
    if (hit != nullptr) {
      *budget -= kept;
      if (!AppendText(rb, value, u, kept)) return false;
      rb->cursor += n + 1;
      rb->length -= static_cast<int32_t>(n + 1);
      return true;
    }
    if (n > 0) {
      *budget -= n;
      if (!AppendText(rb, value, u, n)) return false;
      rb->cursor += n;
      rb->length -= static_cast<int32_t>(n);
      continue;
    }
    if (UploadBufferFill(rb) == 0) {
      LogError("%s:%d Cannot fill buffer[%d]", kSrc, __LINE__, rb->length);
      rb->status->code = -9;
      return false;
    }
  }
}

// The next line of the window, or, once the whole body has come, what is
// left of it (the last line needs no line end).
const char* GetLineOrLast(UploadReadBuffer* rb) {
  const char* line = UploadBufferGetLine(rb);
  if (line != nullptr || rb->length <= 0 || rb->status->received < rb->status->total) return line;
  char* last = rb->cursor;
  last[rb->length] = '\0';  // the window has spare bytes after its capacity
  if (rb->length > 0 && last[rb->length - 1] == '\r') last[rb->length - 1] = '\0';
  rb->cursor += rb->length;
  rb->length = 0;
  return last;
}

// The window's unread bytes, counted already, are the epilogue.
void DropWindow(UploadReadBuffer* rb) {
  rb->cursor = rb->data;
  rb->length = 0;
}

}  // namespace

int LoadUploadAll(VLIBC_SZHASH** params, VLIBC_SZHASH** files, const char* dir,
                  UploadProgressFn progress) {
  int result = -9;
  UploadStatus status = {};
  std::optional<HangUpGuard> hangUp;
  std::optional<NonBlockingInput> nonblocking;
  std::unique_ptr<char[]> bulk;  // rb's bulk buffer: outlives rb's uses
  std::unique_ptr<UploadReadBuffer> rb;
  // The files this call stored (removed again when it fails).
  std::vector<StoredName> stored;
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
    size_t budget = FormFieldLimit();  // bytes of field values still allowed

    bool failed = false;
    bool closed = false;
    int fileCode = -9;
    for (;;) {
      const char* line = GetLineOrLast(rb.get());
      if (line == nullptr) {
        LogError("%s:%d failed to read boundary", kSrc, __LINE__);
        status.code = -9;
        break;
      }
      // The boundary line (blanks may follow it), or the close delimiter,
      // after which the epilogue is left unread and counted.
      const BoundaryLine kind = ClassifyBoundaryLine(line, rb->boundary);
      if (kind == BoundaryLine::kClose) {
        closed = true;
        DropWindow(rb.get());
        UploadDrainInput(rb.get());
        break;
      }
      if (kind != BoundaryLine::kNext) {
        // A delimiter followed by other bytes: data of the part before
        // that no body may hold. Malformed, whatever is left to read.
        LogError("%s:%d no boundary line where a part starts", kSrc, __LINE__);
        status.code = -9;
        failed = true;
        break;
      }
      DispositionParams part;
      bool seen = false;
      bool headersDone = false;
      bool malformed = false;
      while ((line = UploadBufferGetLine(rb.get())) != nullptr) {
        if (*line == '\0') {
          headersDone = true;
          break;
        }
        if (strncasecmp(line, "Content-Disposition:", 20) == 0) {
          malformed = malformed || seen || !ParseDisposition(line, &part);
          seen = true;
        }
      }
      if (!headersDone) {
        LogError("%s:%d incomplete line", kSrc, __LINE__);
        status.code = -9;
        break;
      }
      // Field names as in the line-wise loaders; a file part's name must
      // leave room for "_tmp" in the 128 bytes the copies publish it in.
      const size_t nameLimit = part.hasFileName && !part.fileName.empty() ? 124 : 64;
      if (malformed || !seen || !part.hasName || part.name.size() >= nameLimit ||
          part.name.find('\0') != std::string::npos) {
        LogError("%s:%d cannot get parameter name", kSrc, __LINE__);
        status.code = -9;
        break;
      }
      const std::string& name = part.name;
      Kind kind2 = Kind::kField;
      if (part.hasFileName) {
        // Reduced to its last component, as the other loaders publish it:
        // programs join it to a directory.
        std::string fileName = part.fileName.substr(0, 4095);
        fileName.resize(strlen(fileName.c_str()));
        StripClientPath(fileName.data());
        fileName.resize(strlen(fileName.c_str()));
        if (VLIBCSzHashSetValue(params, name.c_str(), fileName.c_str()) < 0) {
          LogError("%s:%d failed to set param %s=%s", kSrc, __LINE__, name.c_str(),
                   fileName.c_str());
          status.code = -9;
          break;
        }
        kind2 = !part.fileName.empty() ? Kind::kFile : Kind::kEmptyFile;
      }
      if (kind2 == Kind::kField) {
        std::string value;
        bool ok = ReadValue(rb.get(), &value, &budget);
        if (ok && VLIBCSzHashSetValue(params, name.c_str(), value.c_str()) < 0) {
          LogError("%s:%d failed to set param %s=%s", kSrc, __LINE__, name.c_str(), value.c_str());
          status.code = -9;
          ok = false;
        }
        if (!ok) {
          LogError("%s:%d failed to read parameter", kSrc, __LINE__);
          failed = true;
          break;
        }
      } else if (kind2 == Kind::kFile) {
        char path[4095] = {0};
        char key[256];
        snprintf(key, sizeof key, "%s_tmp", name.c_str());
        bool ok = UploadMakeTempPath(dir, &status, path, sizeof path) != 0;
        if (ok && VLIBCSzHashSetValue(files, key, path) < 0) {
          LogError("%s:%d failed to set param %s=%s", kSrc, __LINE__, key, path);
          status.code = -9;
          ok = false;
        }
        // File data is read in large chunks past the window (from a pipe
        // enlarged to match).
        if (ok && bulk == nullptr) {
          PrepareInput();
          bulk.reset(new char[kBulkBuffer]);
          rb->bulk = bulk.get();
          rb->bulkCapacity = kBulkBuffer;
        }
        StoredName storedName;
        if (ok)
          ok = CopyToBoundary(rb.get(), path, -1, nullptr, &storedName,
                              stored.empty() ? nullptr : &stored.back()) != 0;
        if (ok) stored.push_back(std::move(storedName));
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
      } else {
        // An empty file part: nothing but the line end before its delimiter.
        std::string ignored;
        size_t none = 0;
        if (!ReadValue(rb.get(), &ignored, &none)) {
          LogError("%s:%d incomplete line", kSrc, __LINE__);
          failed = true;
          break;
        }
      }
      if (progress != nullptr) progress(status.received, status.total);
    }
    if (failed) {
      result = fileCode;
      break;
    }
    if (status.received != status.total || rb->length != 0 || rb->spillLength != 0 ||
        (!closed && status.code == 1))
      result = -5;
    else
      result = status.code;
  } while (false);
  if (result != 1) {
    UploadDrainInput(nullptr);
    // A failed upload leaves no file behind: the program learns of none
    // it could use, and nobody would remove them.
    for (const StoredName& f : stored) f.Remove();
  }
  return result;
}

}  // namespace upload
}  // namespace velk

extern "C" int VelkCgiLoadUploadAll(VLIBC_SZHASH** params, VLIBC_SZHASH** files, const char* dir,
                                    UploadProgressFn progress) {
  return velk::Edge(-9, __func__,
                    [&] { return velk::upload::LoadUploadAll(params, files, dir, progress); });
}
