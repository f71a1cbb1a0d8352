// The grammar of a multipart/form-data body that every loader shares: the
// boundary parameter of CONTENT_TYPE (RFC 2046 5.1.1), the parameters of a
// part's Content-Disposition (RFC 7578 4.2, quoting as in RFC 6266), the
// client's file name made safe to join to a directory, and the parts that
// follow a file part (RestOfBody).
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cgi/cgi.h"
#include "cgi/cgi_internal.h"
#include "common/log.h"
#include "upload/copy_loop.h"
#include "upload/upload_internal.h"

namespace velk {
namespace upload {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// bchars of RFC 2046: letters, digits and '()+_,-./:=? and the blank
// (never last).
bool IsBoundaryChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

// One "name=value" parameter at *p (after its ";" and blanks): the value a
// token or a quoted string. Inside quotes a backslash escapes only a quote
// or a backslash, so that a Windows path keeps its backslashes. false when
// the parameter is malformed (an unterminated quote).
bool TakeParameter(const char** p, std::string* name, std::string* value, bool* quoted) {
  const char* s = *p;
  const char* start = s;
  while (*s != '\0' && *s != '=' && *s != ';' && *s != '\r' && *s != '\n') ++s;
  const char* end = s;
  while (end > start && IsBlank(end[-1])) --end;
  name->assign(start, static_cast<size_t>(end - start));
  value->clear();
  *quoted = false;
  if (*s == '=') {
    ++s;
    while (IsBlank(*s)) ++s;
    if (*s == '"') {
      *quoted = true;
      ++s;
      for (;; ++s) {
        if (*s == '\0' || *s == '\r' || *s == '\n') return false;
        if (*s == '"') {
          ++s;
          break;
        }
        if (*s == '\\' && (s[1] == '"' || s[1] == '\\')) ++s;
        value->push_back(*s);
      }
      while (IsBlank(*s)) ++s;
    } else {
      const char* v = s;
      while (*s != '\0' && *s != ';' && *s != '\r' && *s != '\n') ++s;
      const char* ve = s;
      while (ve > v && IsBlank(ve[-1])) --ve;
      value->assign(v, static_cast<size_t>(ve - v));
    }
  }
  // Anything else before the next ";" belongs to no parameter.
  if (*s != '\0' && *s != ';' && *s != '\r' && *s != '\n') return false;
  *p = s;
  return true;
}

// Calls fn(name, value, quoted) for each parameter after the first ";" of
// text (a name without "=" is no parameter and is skipped). false when one
// is malformed.
template <typename F>
bool ForEachParameter(const char* text, F&& fn) {
  const char* p = strchr(text, ';');
  if (p == nullptr) return true;
  std::string name, value;
  while (*p == ';') {
    ++p;
    while (IsBlank(*p)) ++p;
    if (*p == '\0' || *p == '\r' || *p == '\n') break;
    if (*p == ';') continue;
    bool quoted = false;
    const char* start = p;
    if (!TakeParameter(&p, &name, &value, &quoted)) return false;
    if (memchr(start, '=', static_cast<size_t>(p - start)) == nullptr) continue;
    if (!fn(name, value, quoted)) return false;
  }
  return true;
}

}  // namespace

BoundaryFound ContentTypeBoundary(const char* type, std::string* boundary) {
  boundary->clear();
  bool found = false;
  bool valid = true;
  bool ok = ForEachParameter(type, [&](const std::string& name, const std::string& value, bool) {
    if (strcasecmp(name.c_str(), "boundary") != 0) return true;
    if (found) {
      valid = false;  // two boundaries: which one the client meant is unknown
      return true;
    }
    found = true;
    *boundary = value;
    return true;
  });
  if (!ok) {
    // An unterminated quote: a boundary is named, but not readably.
    return strstr(type, "boundary=") != nullptr ? BoundaryFound::kInvalid : BoundaryFound::kNone;
  }
  if (!found) return BoundaryFound::kNone;
  if (!valid || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ')
    return BoundaryFound::kInvalid;
  for (unsigned char c : *boundary)
    if (!IsBoundaryChar(c)) return BoundaryFound::kInvalid;
  return BoundaryFound::kValid;
}

bool ParseDisposition(const char* line, DispositionParams* out) {
  *out = DispositionParams{};
  // Only this header names the part: every loader reads the names from it
  // alone, so that they all agree on which parts a body holds.
  static const char kHeader[] = "Content-Disposition:";
  if (strncasecmp(line, kHeader, sizeof kHeader - 1) != 0) return false;
  const char* text = line + sizeof kHeader - 1;
  return ForEachParameter(text, [&](const std::string& name, const std::string& value, bool) {
    // A parameter given twice could mean either value: refused.
    if (strcasecmp(name.c_str(), "name") == 0) {
      if (out->hasName) return false;
      out->hasName = true;
      out->name = value;
    } else if (strcasecmp(name.c_str(), "filename") == 0) {
      if (out->hasFileName) return false;
      out->hasFileName = true;
      out->fileName = value;
    }
    return true;
  });
}

BoundaryLine ClassifyBoundaryLine(const char* line, const char* boundary) {
  const size_t b = strlen(boundary);
  if (b == 0 || strncmp(line, boundary, b) != 0) return BoundaryLine::kOther;
  const char* rest = line + b;
  if (rest[0] == '-' && rest[1] == '-') return BoundaryLine::kClose;
  while (IsBlank(*rest)) ++rest;
  if (rest[0] == '\r') ++rest;
  if (rest[0] == '\n') ++rest;
  return *rest == '\0' ? BoundaryLine::kNext : BoundaryLine::kOther;
}

void StripClientPath(char* name) {
  size_t n = strlen(name);
  bool windows =
      (n >= 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
       name[1] == ':' && name[2] == '\\') ||
      (n >= 1 && name[0] == '\\') || (n >= 2 && name[1] == '\\');
  if (windows) {
    char* last = strrchr(name, '\\');
    memmove(name, last + 1, strlen(last + 1) + 1);
  }
  if (char* slash = strrchr(name, '/')) memmove(name, slash + 1, strlen(slash + 1) + 1);
  // "." and ".." name no file; a program that joins them to a directory
  // would address the directory or its parent.
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) name[0] = '\0';
}

size_t FormFieldLimit() {
  long long n = velk::cgi::LoginSettingNumber("form_body_max_bytes", 1024 * 1024);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// ---- the parts after a file part ---------------------------------------------

RestOfBody::RestOfBody(UploadStatus* status, const char* boundary, const char* unread, size_t n)
    : status_(status), delimiter_(std::string("\n") + boundary), budget_(FormFieldLimit()) {
  buf_.assign(unread, n);
}

bool RestOfBody::Want(size_t n) {
  while (buf_.size() - pos_ < n && !eof_) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (in_ < 0) {
      in_ = PrepareInput();
      if (in_ < 0) {
        status_->code = -9;
        return false;
      }
    }
    char chunk[kWindow];
    InputRead r = ReadInput(in_, chunk, sizeof chunk, ReadWaitSeconds());
    if (r.kind == InputRead::kEnd) {
      eof_ = true;
      break;
    }
    if (r.kind != InputRead::kData) {
      status_->code = r.kind == InputRead::kReadFailed ? -9 : -7;
      LogError("%s:%d failed to read the rest of the body, errno=%s", kSrc, __LINE__,
               strerror(r.err));
      return false;
    }
    status_->received += static_cast<uint64_t>(r.n);
    if (status_->received > status_->total) return Fail(-5, "more bytes than CONTENT_LENGTH");
    buf_.append(chunk, static_cast<size_t>(r.n));
  }
  return true;
}

bool RestOfBody::Fail(int code, const char* what) {
  status_->code = code;
  LogError("%s:%d %s", kSrc, __LINE__, what);
  return false;
}

bool RestOfBody::Line(std::string* line) {
  constexpr size_t kMaxLine = 65536;
  size_t scanned = 0;
  for (;;) {
    const char* at = buf_.data() + pos_;
    size_t avail = buf_.size() - pos_;
    const void* lf = memchr(at + scanned, '\n', avail - scanned);
    if (lf != nullptr) {
      size_t n = static_cast<size_t>(static_cast<const char*>(lf) - at);
      line->assign(at, n > 0 && at[n - 1] == '\r' ? n - 1 : n);
      // A header line is text: it ends at a zero byte, as in every loader
      // (a line that starts with one is the empty line).
      line->resize(strlen(line->c_str()));
      pos_ += n + 1;
      return true;
    }
    scanned = avail;
    if (avail > kMaxLine) return Fail(-9, "part header line too long");
    if (eof_) return Fail(-5, "the body ends inside a part header");
    if (!Want(avail + 1)) return false;
  }
}

bool RestOfBody::Value(std::string* value, bool keep) {
  const size_t d = delimiter_.size();
  size_t scanned = 0;  // bytes from pos_ on known to start no delimiter
  for (;;) {
    const char* at = buf_.data() + pos_;
    size_t avail = buf_.size() - pos_;
    const char* hit =
        avail >= d ? FindDelimiter(at + scanned, avail - scanned, delimiter_.data(), d) : nullptr;
    // Bytes that surely belong to the value: all before a delimiter found,
    // else all but those that may begin one.
    size_t n = hit != nullptr ? static_cast<size_t>(hit - at) : avail > d + 1 ? avail - d - 1 : 0;
    if (hit != nullptr && n > 0 && at[n - 1] == '\r') --n;
    if (n > budget_) return Fail(-9, "form field values above form_body_max_bytes");
    if (hit != nullptr) {
      budget_ -= n;
      if (keep) value->assign(at, n);
      pos_ += static_cast<size_t>(hit - at) + d;
      return true;
    }
    if (eof_) return Fail(-5, "the body ends inside a part");
    scanned = avail >= d ? avail - d + 1 : 0;
    if (!Want(avail + 1)) return false;
  }
}

bool RestOfBody::Drain() {
  // The epilogue after the close delimiter: read and counted, never kept.
  pos_ = buf_.size();
  while (!eof_) {
    if (!Want(buf_.size() - pos_ + 1)) return false;
    pos_ = buf_.size();
  }
  return true;
}

bool RestOfBody::Read(CgiContext* ctx) {
  for (;;) {
    // Right after a delimiter: "--" closes the body, blanks and a line end
    // start the next part; anything else means the delimiter was data,
    // which a body must never hold.
    if (!Want(2)) return false;
    if (buf_.compare(pos_, 2, "--") == 0) {
      if (!Drain()) return false;
      break;
    }
    for (;;) {
      if (!Want(1)) return false;
      if (pos_ >= buf_.size() || !IsBlank(buf_[pos_])) break;
      ++pos_;
    }
    if (!Want(2)) return false;
    if (buf_.compare(pos_, 2, "\r\n") == 0)
      pos_ += 2;
    else if (pos_ < buf_.size() && buf_[pos_] == '\n')
      pos_ += 1;
    else if (pos_ >= buf_.size())
      return Fail(-5, "the body ends after a boundary line");
    else
      return Fail(-9, "a boundary inside the data of a part");

    DispositionParams part;
    bool seen = false;
    std::string line;
    for (;;) {
      if (!Line(&line)) return false;
      if (line.empty()) break;
      if (strncasecmp(line.c_str(), "Content-Disposition:", 20) == 0) {
        if (seen || !ParseDisposition(line.c_str(), &part))
          return Fail(-9, "malformed Content-Disposition");
        seen = true;
      }
    }
    if (!seen || !part.hasName) return Fail(-9, "a part without a form name");
    if (part.hasFileName && !part.fileName.empty()) {
      // One copy stores one file; VelkCgiLoadUploadAll stores them all.
      return Fail(VELKCGI_UPLOAD_MOREFILES, "another file part after the file");
    }
    // The name is checked before the value is looked at, as by the other
    // loaders: a refused name fails the upload whatever the part holds.
    if (part.name.size() >= 63 || part.name.find('\0') != std::string::npos ||
        !FieldNameAllowed(part.name.c_str()))
      return Fail(-9, "refused form name after the file");
    std::string value;
    if (part.hasFileName) {
      // A file input left empty: nothing but the line end before its
      // delimiter, as VelkCgiLoadUploadAll requires.
      const size_t budget = budget_;
      budget_ = 0;
      bool ok = Value(&value, false);
      budget_ = budget;
      if (!ok) return false;
      continue;
    }
    if (!Value(&value, true)) return false;
    if (value.empty()) continue;  // as the loaders before the file
    if (ctx != nullptr) cgi::SetCGIParam(ctx, part.name.c_str(), value.c_str());
  }
  if (status_->received != status_->total)
    return Fail(-5, "upload not done: received differs from CONTENT_LENGTH");
  return true;
}

}  // namespace upload
}  // namespace velk
