// Helpers of the upload tests: multipart bodies, the CGI environment of an
// upload request, a child-side summary of a request's parameters, and a
// standard input fed in pieces that each arrive as a read of their own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/root.h"
#include "upload/upload_internal.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace ut {

inline const std::string kB = "----velkB0undary7";  // boundary of CONTENT_TYPE
inline const std::string kLine = "--" + kB;         // its boundary line

inline std::string Field(const std::string& name, const std::string& value,
                         const std::string& b = kLine) {
  return b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
inline std::string FileHead(const std::string& name, const std::string& file,
                            const std::string& b = kLine) {
  return b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
inline std::string FilePart(const std::string& name, const std::string& file,
                            const std::string& data, const std::string& b = kLine) {
  return FileHead(name, file, b) + data + "\r\n";
}
inline std::string Closing(const std::string& b = kLine) { return b + "--\r\n"; }

// The names in dir, "." and ".." left out.
inline std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// AddressSanitizer reserves more address space than any limit a test sets.
inline bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

inline Env UploadEnv(const std::string& body, const std::string& boundary = kB) {
  return {{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "multipart/form-data; boundary=" + boundary},
          {"CONTENT_LENGTH", std::to_string(body.size())}};
}

// The request parameters of ctx as "name=value" lines (CR, LF and NUL
// escaped), in name order; "" when none were stored.
inline std::string ParamDump(const VLIBC_SZHASH* h) {
  if (h == nullptr) return "";
  VLIBC_SZLIST* keys = nullptr;
  VLIBCSzHashEnumKey(h, &keys);
  std::map<std::string, std::string> all;
  for (int i = 0; keys != nullptr && i < keys->nItem; ++i)
    all[keys->pszItem[i]] = VLIBCSzHashGetValue(h, keys->pszItem[i]);
  if (keys != nullptr) VLIBCSzListFree(keys);
  std::string out;
  for (const auto& [k, v] : all) {
    out += k + "=";
    for (char c : v) {
      if (c == '\r')
        out += "\\r";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    out += "\n";
  }
  return out;
}

// Replaces standard input of this (child) process with a pipe and writes
// pieces into it from a thread; each piece is written only once the
// previous one has been read whole, so every piece reaches the reader as
// reads of its own (never merged with the next). Join before the next use.
class PieceFeeder {
 public:
  explicit PieceFeeder(std::vector<std::string> pieces) {
    int p[2];
    if (pipe(p) != 0) return;
    dup2(p[0], 0);
    close(p[0]);
    int wfd = p[1];
    thread_ = std::thread([wfd, pieces = std::move(pieces)] {
      for (const auto& piece : pieces) {
        for (;;) {
          int queued = 0;
          if (ioctl(0, FIONREAD, &queued) != 0 || queued == 0) break;
          usleep(50);
        }
        size_t done = 0;
        while (done < piece.size()) {
          ssize_t n = write(wfd, piece.data() + done, piece.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
      close(wfd);
    });
  }
  ~PieceFeeder() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A directory for tests that store hundreds of small uploads to check how
// reads split, not how data reaches the disk: on tmpfs (/dev/shm) where
// there is one, so that every copy's fsync costs nothing and a busy disk
// cannot stretch the test; otherwise below fallback. Removed with what it
// holds.
class QuickDir {
 public:
  explicit QuickDir(const std::string& fallback) {
    char tmpl[] = "/dev/shm/velkup.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      path_ = tmpl;
      owned_ = true;
    } else {
      path_ = fallback;
    }
  }
  ~QuickDir() {
    if (owned_) std::filesystem::remove_all(path_);
  }
  QuickDir(const QuickDir&) = delete;
  QuickDir& operator=(const QuickDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// body split at each position in cuts.
inline std::vector<std::string> Split(const std::string& body, std::vector<size_t> cuts) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t c : cuts) {
    if (c <= at || c >= body.size()) continue;
    out.push_back(body.substr(at, c - at));
    at = c;
  }
  out.push_back(body.substr(at));
  return out;
}

inline void SetRequestEnv(const std::string& body, const std::string& boundary = kB) {
  for (const auto& [k, v] : UploadEnv(body, boundary)) setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace ut

namespace ut {

// In a child: the upload of the request on standard input, done by `copy`:
//   "file"     VelkCgiLoadUploadParams + VelkCgiLoadUploadFile (target path)
//   "notrunc"  VelkCgiLoadUploadParams + VelkCgiLoadUploadFileNoTruncate
//   "todir"    VelkCgiLoadUploadParams + VelkCgiLoadUploadFileToDir (target dir)
//   "all"      VelkCgiLoadUploadAll (target dir)
// ret: the copy's result (the loader's when it did not return 1); code; the
// stored path as published ("" when none).
struct Outcome {
  int ret = 0;
  int code = 0;
  std::string stored;
  std::string Text() const {
    return std::to_string(ret) + " " + std::to_string(code) + " " + stored;
  }
};

inline Outcome ChildUpload(const std::string& copy, const std::string& target) {
  Outcome o;
  if (copy == "all") {
    VLIBC_SZHASH* params = VLIBCSzHashAlloc(128);
    VLIBC_SZHASH* files = VLIBCSzHashAlloc(128);
    o.ret = VelkCgiLoadUploadAll(&params, &files, target.c_str(), nullptr);
    o.code = o.ret;
    const char* p = VLIBCSzHashGetValue(files, "f_tmp");
    if (p != nullptr) o.stored = p;
    VLIBCSzHashFree(params);
    VLIBCSzHashFree(files);
    return o;
  }
  CgiContext ctx = {};
  UploadStatus st;
  char b[256] = {0}, n[64] = {0}, f[491] = {0};
  o.ret = VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f);
  if (o.ret == 1) {
    if (copy == "file")
      o.ret = VelkCgiLoadUploadFile(&ctx, target.c_str(), nullptr, &st, b, n, f);
    else if (copy == "notrunc")
      o.ret = VelkCgiLoadUploadFileNoTruncate(&ctx, target.c_str(), nullptr, &st, nullptr, b, n, f,
                                              nullptr, nullptr);
    else if (copy == "todir")
      o.ret = VelkCgiLoadUploadFileToDir(&ctx, target.c_str(), nullptr, &st, b, n, f);
  }
  o.code = st.code;
  const char* p = ctx.phParam != nullptr ? VLIBCSzHashGetValue(ctx.phParam, "f_tmp") : nullptr;
  if (p != nullptr) o.stored = p;
  return o;
}

// A run of ChildUpload in a fresh child, the body written in one piece.
inline Outcome RunUpload(const std::string& copy, const std::string& target,
                         const std::string& body, Env extra = {}) {
  vt::ChildOptions opts;
  opts.env = UploadEnv(body);
  for (auto& e : extra) opts.env.push_back(e);
  opts.stdin_pieces = {body};
  auto r = vt::RunChild(opts, [&] {
    Outcome o = ChildUpload(copy, target);
    printf("%d %d %s", o.ret, o.code, o.stored.c_str());
    return 0;
  });
  Outcome o;
  char path[4096] = {0};
  if (sscanf(r.out.c_str(), "%d %d %4095s", &o.ret, &o.code, path) >= 2) o.stored = path;
  return o;
}

}  // namespace ut
