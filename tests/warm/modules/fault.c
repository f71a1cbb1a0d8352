/* Misbehaves as the query asks: "crash" before any output, "late" crashes
 * after part of a response, "hang" never answers. */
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
  printf("Content-Type: text/plain\r\n\r\nfine\n");
  return 0;
}
