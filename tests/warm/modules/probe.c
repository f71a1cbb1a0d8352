/* Shows what a request's process was given besides the request: its whole
 * environment ("env NAME=VALUE"), its open descriptors ("fd N") and every
 * signal it does not take by default ("handled N") or has blocked
 * ("blocked N"). */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "velkcgi_warm.h"

extern char **environ;

int velkcgi_main(int argc, char **argv) {
  DIR *d;
  sigset_t blocked;
  printf("Content-Type: text/plain\r\n\r\n");
  for (char **e = environ; *e != NULL; ++e) printf("env %s\n", *e);
  d = opendir("/proc/self/fd");
  if (d != NULL) {
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
      if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) printf("fd %s\n", e->d_name);
    closedir(d);
  }
  sigprocmask(SIG_SETMASK, NULL, &blocked);
  for (int sig = 1; sig < 32; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, NULL, &sa) == 0 && sa.sa_handler != SIG_DFL) printf("handled %d\n", sig);
    if (sigismember(&blocked, sig)) printf("blocked %d\n", sig);
  }
  return 0;
}
