/* Misbehaves as the query asks: "crash" before any output, "late" crashes
 * after part of a response, "hang" never answers, "flood" writes its process
 * id to $VELKCGI_ROOT/flood.pid and then a 16 MiB response, "wait" sends a
 * first line and then waits for the end of its body, "quiet" answers with
 * its process id, puts its output on /dev/null (as a program that goes on
 * working once its answer is out) and never ends, "noinput" closes its input
 * before it answers and ends once $VELKCGI_ROOT/go exists. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velkcgi_warm.h"

int velkcgi_main(int argc, char **argv) {
  const char *q = getenv("QUERY_STRING");
  if (q == NULL) q = "";
  if (strcmp(q, "crash") == 0) raise(SIGSEGV);
  if (strcmp(q, "late") == 0) {
    printf("Content-Type: text/plain\r\n\r\npart of it");
    fflush(stdout);
    raise(SIGSEGV);
  }
  if (strcmp(q, "hang") == 0)
    for (;;) pause();
  if (strcmp(q, "wait") == 0) {
    char sink[4096];
    printf("Content-Type: text/plain\r\n\r\nwaiting\n");
    fflush(stdout);
    while (fread(sink, 1, sizeof sink, stdin) > 0) {
    }
    printf("done\n");
    return 0;
  }
  if (strcmp(q, "noinput") == 0) {
    /* Closes its input at once, says so, and ends once the file
     * $VELKCGI_ROOT/go exists. */
    char go[4096];
    const char *root = getenv("VELKCGI_ROOT");
    snprintf(go, sizeof go, "%s/go", root ? root : ".");
    close(0);
    printf("Content-Type: text/plain\r\n\r\nclosed\n");
    fflush(stdout);
    while (access(go, F_OK) != 0) usleep(10000);
    printf("done\n");
    return 0;
  }
  if (strcmp(q, "quiet") == 0) {
    printf("Content-Type: text/plain\r\n\r\nanswered %d\n", (int)getpid());
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    for (;;) pause();
  }
  if (strcmp(q, "flood") == 0) {
    char path[4096];
    static char chunk[65536];
    const char *root = getenv("VELKCGI_ROOT");
    snprintf(path, sizeof path, "%s/flood.pid.tmp", root ? root : ".");
    FILE *f = fopen(path, "w");
    if (f == NULL) return 1;
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
    char done[4096];
    snprintf(done, sizeof done, "%s/flood.pid", root ? root : ".");
    rename(path, done);
    memset(chunk, 'f', sizeof chunk);
    printf("Content-Type: text/plain\r\n\r\n");
    for (int i = 0; i < 256; ++i) fwrite(chunk, 1, sizeof chunk, stdout);
    return 0;
  }
  printf("Content-Type: text/plain\r\n\r\nfine\n");
  return 0;
}
