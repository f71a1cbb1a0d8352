// RSA decryption through the system's openssl command, run as a child with
// the private key file; the library itself never holds the key.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/paths.h"
#include "common/spawn.h"
#include "common/write_all.h"
#include "decrypt/decrypt_internal.h"
#include "velkcgi/platform/velksys.h"

namespace {

constexpr const char* kSrc = "decryption";

class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int* ptr() { return &fd_; }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
  bool Open() {
    int fds[2];
    // Close-on-exec: the command must not inherit the other pipe's ends, or
    // it would hold its own input open and never see the end of it.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end.ptr() = fds[0];
    *write_end.ptr() = fds[1];
    return true;
  }
};

[[noreturn]] void RunCommand(int in, int out, const std::string& program, const std::string& key,
                             const velk::ChildEnvironment& env) {
  // A process started with standard input or output closed gets its pipes
  // on descriptors 0 to 2: move them above first, since dup2 onto the same
  // descriptor keeps close-on-exec, and one dup2 must not overwrite the
  // other pipe.
  in = fcntl(in, F_DUPFD_CLOEXEC, 3);
  out = fcntl(out, F_DUPFD_CLOEXEC, 3);
  int null = open(velk::path::kDevNull, O_RDWR | O_CLOEXEC);
  if (null >= 0 && null <= 2) null = fcntl(null, F_DUPFD_CLOEXEC, 3);
  // The command's error text is not wanted; with standard error merely
  // closed, a file it opened would become descriptor 2 and receive it.
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || (null >= 0 && dup2(null, 2) < 0))
    _exit(1);
  // Nothing else of the request (lock files, the client's socket, its
  // environment) goes along.
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("rsautl"),
                        const_cast<char*>("-inkey"),        const_cast<char*>(key.c_str()),
                        const_cast<char*>("-decrypt"),      nullptr};
  velk::ExecClean(program.c_str(), argv, env);
  velk::LogError("%s(%d): Failed to execl %s, %m", kSrc, __LINE__, program.c_str());
  _exit(1);
}

// Writes all of data; SIGPIPE is ignored meanwhile, so a command that exits
// early costs this call an EPIPE instead of the request its life.
bool WriteIgnoringSigpipe(int fd, const unsigned char* data, size_t len) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old);
  bool ok = velk::WriteAll(fd, data, len);
  int saved = errno;
  sigaction(SIGPIPE, &old, nullptr);
  errno = saved;
  return ok;
}

}  // namespace

int velk::decrypt::RsaDecrypt(const char* cipher, int cipherLength, char* out, int* outLength) {
  if (cipher == nullptr || out == nullptr || outLength == nullptr || cipherLength < 0) return 0;
  std::string decoded(static_cast<size_t>(cipherLength) + 1, '\0');
  int decodedLength = cipherLength;
  if (VELKEncodingBase64Decode(cipher, cipherLength,
                               reinterpret_cast<unsigned char*>(decoded.data()),
                               &decodedLength) != 1)
    return 0;

  const std::string program = velk::Fixed(velk::path::kOpenssl);
  const std::string key = velk::Fixed(velk::path::kCgiPrivateKey);
  Pipe to_child, from_child;
  if (!to_child.Open() || !from_child.Open()) {
    velk::LogError("%s(%d): Failed to pipe(), %m", kSrc, __LINE__);
    return 0;
  }
  const velk::ChildEnvironment env;
  pid_t pid = fork();
  if (pid < 0) {
    velk::LogError("%s(%d): Failed to fork(), %m", kSrc, __LINE__);
    return 0;
  }
  if (pid == 0) RunCommand(to_child.read_end.get(), from_child.write_end.get(), program, key, env);

  to_child.read_end.Close();
  from_child.write_end.Close();
  bool written = WriteIgnoringSigpipe(to_child.write_end.get(),
                                      reinterpret_cast<const unsigned char*>(decoded.data()),
                                      static_cast<size_t>(decodedLength));
  if (!written) velk::LogError("%s(%d): Faile to write, %m", kSrc, __LINE__);
  to_child.write_end.Close();
  // Wait for this child only: the program may have children of its own.
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    velk::LogError("%s(%d): Faile to wait, %m", kSrc, __LINE__);
    return 0;
  }
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;

  // The plain text of one RSA block is shorter than the cipher text.
  size_t got = 0;
  size_t cap = static_cast<size_t>(decodedLength);
  while (got < cap) {
    ssize_t n = read(from_child.read_end.get(), out + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  *outLength = static_cast<int>(got);
  return 1;
}
