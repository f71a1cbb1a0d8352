/* A preload library that tells on the process it is loaded into: it appends
 * the program's path to the file named by VELKTEST_CHILD_MARKER. A test puts
 * it into the LD_PRELOAD of a CGI process after that process started, so
 * only the programs the process starts would load it. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void velktest_child_marker(void) {
  const char* path = getenv("VELKTEST_CHILD_MARKER");
  if (path == NULL) path = "/tmp/velktest-child-marker";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) n = 0;
  exe[n++] = '\n';
  ssize_t ignored = write(fd, exe, (size_t)n);
  (void)ignored;
  close(fd);
}
