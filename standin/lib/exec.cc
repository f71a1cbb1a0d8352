// Process execution of the core utility library.
//
// VLIBCExec(program, arg..., NULL) runs program with argv
// {program, arg..., NULL} through execv: no shell, no PATH search, so an
// argument is never interpreted. The child gets the standard descriptors
// only, a fixed environment and default signal handling (common/spawn.h), as
// every program the library starts. The caller waits for it: the result is the child's
// exit status (0 to 255), or -1 when it could not be started (fork failed,
// or exec failed: reported through a close-on-exec pipe) or was killed by a
// signal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "common/spawn.h"
#include "vlibc.h"

extern "C" int VLIBCExec(const char* program, ...) {
  if (program == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  va_list ap;
  va_start(ap, program);
  while (const char* a = va_arg(ap, const char*)) argv.push_back(const_cast<char*>(a));
  va_end(ap);
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  const velk::ChildEnvironment env;
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    velk::ExecClean(program, argv.data(), env, report[1]);
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0 || got == static_cast<ssize_t>(sizeof err)) {
    if (got == static_cast<ssize_t>(sizeof err)) errno = err;
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  if (!WIFEXITED(status)) {
    VLIBCErrSetEx(VLIBC_ERR_READ, __FILE__, __LINE__);
    return -1;
  }
  return WEXITSTATUS(status);
}
