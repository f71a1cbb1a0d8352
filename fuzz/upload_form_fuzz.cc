// The multipart loaders (RFC 7578) over a body fed as standard input, then
// the copy of the file part into a directory. Every stored file is removed
// again; stored paths must lie in that directory.
//
// A differential check against the whole-body upload, fed the same body
// first: a file that a copy reports as stored holds exactly the bytes that
// VelkCgiLoadUploadAll stores for that form name, and the whole-body upload
// accepts every body a copy stores from (the loaders agree on the grammar
// of a body, wherever the file part lies).
//
// Input: byte 0 picks the loader, the CONTENT_LENGTH and the boundary; the
// rest is the body. "BND" in the body stands for the boundary.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "upload/upload_internal.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kTarget = "upload_form";
constexpr const char* kBoundary = fuzz::kUploadBoundary;

std::string Contents(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// What the whole-body upload makes of the body: its result and, per form
// name, the bytes of the file it stored.
struct Reference {
  int result = 0;
  std::map<std::string, std::string> files;
};

Reference WholeBody(const std::string& body, const std::string& dir) {
  Reference ref;
  fuzz::WithStdin(body, [&] {
    velk::upload::g_consumed_bytes = 0;
    VLIBC_SZHASH* params = VLIBCSzHashAlloc(64);
    VLIBC_SZHASH* files = VLIBCSzHashAlloc(64);
    if (params == nullptr || files == nullptr) abort();
    ref.result = VelkCgiLoadUploadAll(&params, &files, dir.c_str(), nullptr);
    for (const auto& [key, path] : fuzz::Table(files))
      if (key.size() >= 4) ref.files[key.substr(0, key.size() - 4)] = Contents(path);
    VLIBCSzHashFree(params);
    VLIBCSzHashFree(files);
  });
  fuzz::EmptyDir(dir);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& root = fuzz::Root();
  static std::string dir = root + "/tmp/upload";
  static std::string refDir = root + "/tmp/upload_ref";
  mkdir(dir.c_str(), 0700);
  mkdir(refDir.c_str(), 0700);

  const int mode = data[0] & 3;
  std::string body = fuzz::UploadBody(data + 1, size - 1);

  std::string length;
  switch ((data[0] >> 2) & 3) {
    case 0:
      length = std::to_string(body.size());
      break;
    case 1:
      length = std::to_string(body.size() + 100);
      break;
    case 2:
      length = std::to_string(body.size() / 2);
      break;
    default:
      length = "-1";
      break;
  }
  std::string type = "multipart/form-data; boundary=";
  type += (data[0] & 0x10) ? std::string(300, 'b') : std::string(kBoundary);
  if (data[0] & 0x20) type = "multipart/form-data; boundary=\"" + std::string(kBoundary) + "\"";
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", type.c_str(), 1);
  setenv("CONTENT_LENGTH", length.c_str(), 1);

  const Reference ref = WholeBody(body, refDir);
  fuzz::WithStdin(body, [&] {
    velk::upload::g_consumed_bytes = 0;
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) != 1) {
      VelkCgiFree(&ctx);
      return;
    }
    UploadStatus st{};
    char boundary[256] = "", name[128] = "", file[256] = "";
    int r;
    if (mode == 0) {
      r = VelkCgiLoadUploadParams(&ctx, nullptr, &st, boundary, sizeof boundary, name, sizeof name,
                                  file, sizeof file);
    } else {
      r = VelkCgiLoadUploadNumParams(&ctx, mode, nullptr, &st, boundary, sizeof boundary);
      if (r == 1)
        r = VelkCgiLoadUploadRestParams(&ctx, nullptr, &st, boundary, name, sizeof name, file,
                                        sizeof file);
    }
    if (r == 1) {
      if (strlen(name) >= sizeof name || strlen(file) >= sizeof file) abort();
      int copied;
      if (mode == 3)
        copied = VelkCgiLoadUploadFileNoTruncate(&ctx, (dir + "/target").c_str(), nullptr, &st,
                                                 nullptr, boundary, name, file, nullptr, nullptr);
      else if (mode == 2)
        copied = VelkCgiLoadUploadFile(&ctx, (dir + "/target").c_str(), nullptr, &st, boundary,
                                       name, file);
      else
        copied = VelkCgiLoadUploadFileToDir(&ctx, dir.c_str(), nullptr, &st, boundary, name, file);
      std::string key = std::string(name) + "_tmp";
      const char* stored = VelkCgiGetCGIParam(&ctx, key.c_str(), nullptr);
      if (stored != nullptr && st.code == 1 && strncmp(stored, dir.c_str(), dir.size()) != 0)
        fuzz::Fail(kTarget, std::string("a stored path outside the directory: ") + stored);
      if (copied == 1 && st.code == 1 && stored != nullptr) {
        if (ref.result != 1)
          fuzz::Fail(kTarget, "stored by a copy, refused by the whole-body upload (" +
                                  std::to_string(ref.result) + ")");
        auto it = ref.files.find(name);
        if (it == ref.files.end())
          fuzz::Fail(kTarget, std::string("the whole-body upload stored no file for ") + name);
        if (Contents(stored) != it->second)
          fuzz::Fail(kTarget, std::string("the copy stored other bytes than the part of ") + name);
      }
    }
    VelkCgiFree(&ctx);
  });
  fuzz::EmptyDir(dir);
  return 0;
}
