// The whole-body upload over a body fed as standard input: every field and
// file part into two hashes and temporary files in one directory; the files
// are removed again.
//
// Checked besides the sanitizers: the result is 1 or a failure code; every
// stored path lies in the directory, is a file of its own (no two entries
// share one) and, after a result of 1, exists (after a failure none does:
// a failed upload leaves no file behind); each file entry is a form name followed by "_tmp" that is
// in the parameter table too (with its client file name, unless a later part of that name replaced
// it); the stored files together hold no more than the body.
//
// Input: byte 0 picks the CONTENT_LENGTH; the rest is the body. "BND" in
// the body stands for the boundary.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kTarget = "upload_all";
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
    const int result = VelkCgiLoadUploadAll(&params, &files, dir.c_str(), nullptr);
    if (result != 1 && result >= 0) fuzz::Fail(kTarget, "result " + std::to_string(result));
    const std::map<std::string, std::string> fields = fuzz::Table(params);
    std::set<std::string> paths;
    int missing = 0;
    int entries = 0;
    off_t stored = 0;
    for (const auto& [key, path] : fuzz::Table(files)) {
      if (path.compare(0, dir.size() + 1, dir + "/") != 0 || path.find("/..") != std::string::npos)
        fuzz::Fail(kTarget, "stored path outside the directory: " + path);
      if (!paths.insert(path).second) fuzz::Fail(kTarget, "two file entries share " + path);
      const std::string form = key.size() >= 4 ? key.substr(0, key.size() - 4) : "";
      auto client = fields.find(form);
      if (key.size() < 4 || key.compare(key.size() - 4, 4, "_tmp") != 0 || client == fields.end())
        fuzz::Fail(kTarget, "file entry '" + key + "' without its client file name");
      ++entries;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        ++missing;
      } else if (!S_ISREG(st.st_mode)) {
        fuzz::Fail(kTarget, "stored path is no regular file: " + path);
      } else {
        stored += st.st_size;
      }
    }
    if (result == 1 && missing > 0)
      fuzz::Fail(kTarget, std::to_string(missing) + " stored files are missing");
    if (result != 1 && missing != entries)
      fuzz::Fail(kTarget, std::to_string(entries - missing) + " files left by a failed upload");
    if (result != 1 && !fuzz::ListDir(dir).empty())
      fuzz::Fail(kTarget, "a failed upload left " + fuzz::ListDir(dir)[0]);
    if (stored > static_cast<off_t>(body.size()))
      fuzz::Fail(kTarget, "the stored files hold more than the body");
    VLIBCSzHashFree(params);
    VLIBCSzHashFree(files);
  });
  fuzz::EmptyDir(dir);
  return 0;
}
