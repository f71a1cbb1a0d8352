// Slice uploads: a piece of a file, sent as a multipart body, appended to
// the slice file that earlier pieces filled. Whatever the piece holds, the
// earlier pieces are never changed or cut: the file either keeps them whole
// at its start or (after a failed piece) is gone. Besides, the piece goes
// to the slice file alone (the copy's own target path is never made), and
// the slice file grows by no more than the body.
//
// Input: byte 0 picks the copy and the CONTENT_LENGTH; the rest is the body.
// "BND" in the body stands for the boundary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "upload/upload_internal.h"
#include "velkcgi.h"

namespace {

constexpr const char* kBoundary = fuzz::kUploadBoundary;
const std::string kEarlier = "EARLIER-PIECES:" + std::string(49, 'p');  // 64 bytes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& root = fuzz::Root();
  static const std::string slice = root + "/tmp/slice.part";
  {
    FILE* f = fopen(slice.c_str(), "w");
    if (f == nullptr) abort();
    fwrite(kEarlier.data(), 1, kEarlier.size(), f);
    fclose(f);
  }
  setenv("HTTP_X_TYPE_NAME", "SLICEUPLOAD", 1);
  setenv("VELK_SLICE_TMP_FILE", slice.c_str(), 1);
  std::string body = fuzz::UploadBody(data + 1, size - 1);
  std::string length =
      (data[0] & 2) ? std::to_string(body.size() + 50) : std::to_string(body.size());
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", (std::string("multipart/form-data; boundary=") + kBoundary).c_str(), 1);
  setenv("CONTENT_LENGTH", length.c_str(), 1);

  fuzz::WithStdin(body, [&] {
    velk::upload::g_consumed_bytes = 0;
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) == 1) {
      UploadStatus st{};
      char boundary[256] = "", name[128] = "", file[256] = "";
      if (VelkCgiLoadUploadParams(&ctx, nullptr, &st, boundary, sizeof boundary, name, sizeof name,
                                  file, sizeof file) == 1) {
        std::string unused = root + "/tmp/not-the-slice";
        if (data[0] & 1)
          VelkCgiLoadUploadFileNoTruncate(&ctx, unused.c_str(), nullptr, &st, nullptr, boundary,
                                          name, file, nullptr, nullptr);
        else
          VelkCgiLoadUploadFile(&ctx, unused.c_str(), nullptr, &st, boundary, name, file);
        if (access(unused.c_str(), F_OK) == 0) {
          unlink(unused.c_str());
          fuzz::Fail("upload_slice", "a piece of a slice upload went to another file");
        }
      }
    }
    VelkCgiFree(&ctx);
  });

  int fd = open(slice.c_str(), O_RDONLY);
  if (fd >= 0) {
    char head[64];
    ssize_t n = read(fd, head, sizeof head);
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kEarlier.size() + body.size()))
      fuzz::Fail("upload_slice", "the slice file grew by more than the body");
    close(fd);
    // The earlier pieces are still there, unchanged.
    if (n != 64 || memcmp(head, kEarlier.data(), 64) != 0) abort();
  }
  return 0;
}
