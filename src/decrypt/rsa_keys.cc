// The device's RSA key files, as the web pages need them to encrypt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "decryption";

// The whole file, NUL-terminated, without one final newline; nullptr when it
// cannot be opened or read or is empty.
char* ReadKeyFile(const char* fixed_path) {
  std::string path = velk::Fixed(fixed_path);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
    velk::LogError("%s(%d): Faile to open or fstat, %m", kSrc, __LINE__);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* buf = static_cast<char*>(calloc(size + 1, 1));
  if (buf == nullptr) {
    velk::LogError("%s(%d): Faile to calloc(%lld), %m", kSrc, __LINE__,
                   static_cast<long long>(st.st_size));
    close(fd);
    return nullptr;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != size) {
    free(buf);
    velk::LogError("%s(%d): Faile to read, %m", kSrc, __LINE__);
    close(fd);
    return nullptr;
  }
  if (buf[size - 1] == '\n') buf[size - 1] = '\0';
  close(fd);
  return buf;
}

}  // namespace

namespace velk {
namespace decrypt {

char* GetRSAPublicKey() { return ReadKeyFile(velk::path::kCgiPublicKey); }

char* GetRSAModulus() { return ReadKeyFile(velk::path::kCgiModulus); }

}  // namespace decrypt
}  // namespace velk

extern "C" {

char* VelkCgiGetRSAPublicKey(void) {
  return velk::Edge<char*>(nullptr, __func__, [] { return velk::decrypt::GetRSAPublicKey(); });
}

char* VelkCgiGetRSAModulus(void) {
  return velk::Edge<char*>(nullptr, __func__, [] { return velk::decrypt::GetRSAModulus(); });
}

}  // extern "C"
