// The whole-body upload over a body fed as standard input: every field and
// file part into two hashes and temporary files in one directory. Stored
// paths must lie in that directory; the files are removed again.
//
// Input: byte 0 picks the CONTENT_LENGTH; the rest is the body. "BND" in
// the body stands for the boundary.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/vlibc.h"
#include "velkcgi.h"

namespace {

constexpr const char* kBoundary = fuzz::kUploadBoundary;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& root = fuzz::Root();
  static std::string dir = root + "/tmp/upload_all";
  mkdir(dir.c_str(), 0700);
  std::string body = fuzz::UploadBody(data + 1, size - 1);
  std::string length;
  switch (data[0] & 3) {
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
      length = "abc";
      break;
  }
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", (std::string("multipart/form-data; boundary=") + kBoundary).c_str(), 1);
  setenv("CONTENT_LENGTH", length.c_str(), 1);
  fuzz::WithStdin(body, [&] {
    VLIBC_SZHASH* params = VLIBCSzHashAlloc(64);
    VLIBC_SZHASH* files = VLIBCSzHashAlloc(64);
    if (params == nullptr || files == nullptr) abort();
    VelkCgiLoadUploadAll(&params, &files, dir.c_str(), nullptr);
    VLIBC_SZLIST* keys = nullptr;
    VLIBCSzHashEnumKey(files, &keys);
    for (int i = 0; keys != nullptr && i < keys->nItem; ++i) {
      const char* path = VLIBCSzHashGetValue(files, keys->pszItem[i]);
      if (path != nullptr && strncmp(path, dir.c_str(), dir.size()) != 0) abort();
    }
    if (keys != nullptr) VLIBCSzListFree(keys);
    VLIBCSzHashFree(params);
    VLIBCSzHashFree(files);
  });
  fuzz::EmptyDir(dir);
  return 0;
}
