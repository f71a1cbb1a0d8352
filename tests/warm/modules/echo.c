/* Echoes the request: a few variables of its environment, then its body. */
#include <stdio.h>
#include <stdlib.h>

#include "velkcgi_warm.h"

int velkcgi_main(int argc, char **argv) {
  const char *method = getenv("REQUEST_METHOD");
  const char *query = getenv("QUERY_STRING");
  char buf[65536];
  size_t n;
  printf("Content-Type: text/plain\r\n\r\n");
  printf("argc=%d method=%s query=%s argv0=%s\n", argc, method ? method : "-", query ? query : "-",
         argv[0]);
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, stdout);
  return 3;
}
