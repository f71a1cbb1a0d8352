/* velkbench_spawn: runs a program and reports its peak memory.
 *
 *   velkbench_spawn REPORT PROGRAM [ARG...]
 *
 * The peak resident size of a process (ru_maxrss) includes the memory of
 * the process it was before its exec; a program started straight from the
 * harness would inherit the harness's own high-water mark. So this small
 * program forks a fresh process (which starts with a new high-water mark
 * and only this program's few pages), execs PROGRAM there with the same
 * environment and descriptors, waits for it with wait4 and writes
 * "<ru_maxrss in KiB> <wait status>\n" to the file REPORT. Its exit status
 * is PROGRAM's (128 + signal when killed). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  pid_t pid;
  int status = 0;
  struct rusage ru;
  FILE *report;
  if (argc < 3) {
    fprintf(stderr, "usage: velkbench_spawn REPORT PROGRAM [ARG...]\n");
    return 125;
  }
  pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execve(argv[2], argv + 2, environ);
    perror(argv[2]);
    _exit(127);
  }
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return 126;
  }
  report = fopen(argv[1], "w");
  if (report == NULL) return 125;
  fprintf(report, "%ld %d\n", ru.ru_maxrss, status);
  fclose(report);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
