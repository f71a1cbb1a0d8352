/* The demo site's CGI wrapper. The web server runs "cgi-wrap PROGRAM" for
 * every CGI program; the wrapper gives PROGRAM a /tmp of its own
 * (private_tmp.h), so that no two programs, and no program and a test
 * elsewhere on the machine, share pam_wrapper's working directory, preloads
 * pam_wrapper into the programs that run PAM only, and executes PROGRAM.
 *
 * Settings come from the server's CGI environment and are removed from it
 * before PROGRAM runs:
 *   VELKDEMO_KEEP             directories PROGRAM needs, separated by ':'
 *                             (the site, the installed library); those below
 *                             /tmp are bound back into the private /tmp, and
 *                             so is PROGRAM's own directory
 *   VELKDEMO_PAM_PROGRAMS     file names of the programs that run PAM,
 *                             separated by spaces
 *   VELKDEMO_PAM_PRELOAD      libpam_wrapper.so
 *   VELKDEMO_PAM_SERVICE_DIR  the PAM service directory
 *   VELKDEMO_NOTE_DIR         where the one note below is left
 *
 * Where the kernel grants no namespace, a PAM program runs holding the lock
 * /tmp/velkcgi-test-pam-start.lock instead, the lock that the test support
 * also takes around every start of pam_wrapper; the first program of the
 * site that has to do so says so on standard error (the server's log). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "private_tmp.h"

#define KEEP_MAX 16

static const char kLock[] = "/tmp/velkcgi-test-pam-start.lock";

/* "<dir>/private-tmp.note" is made once; true for the one that made it. */
static int first_note(const char* dir) {
  if (dir == NULL || dir[0] == '\0') return 1;
  char path[4096];
  snprintf(path, sizeof path, "%s/private-tmp.note", dir);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

static int runs_pam(const char* program, const char* list) {
  if (list == NULL) return 0;
  const char* base = strrchr(program, '/');
  base = base != NULL ? base + 1 : program;
  size_t n = strlen(base);
  for (const char* p = list; *p != '\0';) {
    while (*p == ' ') ++p;
    size_t len = strcspn(p, " ");
    if (len == n && len > 0 && strncmp(p, base, n) == 0) return 1;
    p += len;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const char* program = argv[1];

  char* keep_text = strdup(getenv("VELKDEMO_KEEP") != NULL ? getenv("VELKDEMO_KEEP") : "");
  const char* keep[KEEP_MAX + 1];
  int n = 0;
  for (char *save = NULL, *d = strtok_r(keep_text, ":", &save); d != NULL && n < KEEP_MAX;
       d = strtok_r(NULL, ":", &save))
    keep[n++] = d;
  /* The program's own directory stays reachable, wherever it was built. */
  char program_dir[4096];
  if (realpath(program, program_dir) != NULL && n < KEEP_MAX) {
    char* slash = strrchr(program_dir, '/');
    if (slash != NULL && slash != program_dir) {
      *slash = '\0';
      keep[n++] = program_dir;
    }
  }
  keep[n] = NULL;

  char why[512] = "";
  int private_tmp = velk_private_tmp(keep, why, sizeof why) == 0;

  const char* note_dir = getenv("VELKDEMO_NOTE_DIR");
  if (runs_pam(program, getenv("VELKDEMO_PAM_PROGRAMS"))) {
    const char* preload = getenv("VELKDEMO_PAM_PRELOAD");
    const char* services = getenv("VELKDEMO_PAM_SERVICE_DIR");
    if (preload == NULL || services == NULL) {
      fprintf(stderr, "%s: VELKDEMO_PAM_PRELOAD and VELKDEMO_PAM_SERVICE_DIR are needed\n",
              argv[0]);
      return 1;
    }
    const char* old = getenv("LD_PRELOAD");
    char* value = NULL;
    if (asprintf(&value, "%s%s%s", preload, old != NULL && old[0] != '\0' ? ":" : "",
                 old != NULL ? old : "") < 0)
      return 1;
    setenv("LD_PRELOAD", value, 1);
    setenv("PAM_WRAPPER", "1", 1);
    setenv("PAM_WRAPPER_SERVICE_DIR", services, 1);
    if (!private_tmp) {
      /* pam_wrapper starts in PROGRAM's constructor: hold the lock (kept
       * open across exec) until PROGRAM ends. */
      if (first_note(note_dir))
        fprintf(stderr,
                "%s: no private /tmp (%s); programs that run PAM take %s while they run instead\n",
                argv[0], why, kLock);
      int fd = open(kLock, O_RDWR | O_CREAT, 0666);
      if (fd >= 0) flock(fd, LOCK_EX);
    }
  }
  unsetenv("VELKDEMO_KEEP");
  unsetenv("VELKDEMO_PAM_PROGRAMS");
  unsetenv("VELKDEMO_PAM_PRELOAD");
  unsetenv("VELKDEMO_PAM_SERVICE_DIR");
  unsetenv("VELKDEMO_NOTE_DIR");
  execv(program, argv + 1);
  fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], program, strerror(errno));
  return 127;
}
