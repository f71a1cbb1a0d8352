// The multipart loaders (RFC 7578) over a body fed as standard input, then
// the copy of the file part into a directory. Every stored file is removed
// again; stored paths must lie in that directory.
//
// Input: byte 0 picks the loader, the CONTENT_LENGTH and the boundary; the
// rest is the body. "BND" in the body stands for the boundary.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "upload/upload_internal.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kBoundary = fuzz::kUploadBoundary;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& root = fuzz::Root();
  static std::string dir = root + "/tmp/upload";
  mkdir(dir.c_str(), 0700);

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
      if (mode == 3)
        VelkCgiLoadUploadFileNoTruncate(&ctx, (dir + "/target").c_str(), nullptr, &st, nullptr,
                                        boundary, name, file, nullptr, nullptr);
      else
        VelkCgiLoadUploadFileToDir(&ctx, dir.c_str(), nullptr, &st, boundary, name, file);
      std::string key = std::string(name) + "_tmp";
      const char* stored = VelkCgiGetCGIParam(&ctx, key.c_str(), nullptr);
      if (stored != nullptr && st.code == 1 && strncmp(stored, dir.c_str(), dir.size()) != 0)
        abort();  // a stored path outside the target directory
    }
    VelkCgiFree(&ctx);
  });
  fuzz::EmptyDir(dir);
  return 0;
}
