/* Shows, then changes, state that lives for a process: a static counter, the
 * library's request-token decision and result buffer, the environment, the
 * effective uid. A request must always find them as the server started. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <velkcgi.h>

#include "velkcgi_warm.h"

static int calls;

int velkcgi_main(int argc, char **argv) {
  CgiContext ctx;
  const char *query = getenv("QUERY_STRING");
  const char *left = getenv("WARM_LEFTOVER");
  int change = query != NULL && strstr(query, "change=1") != NULL;
  memset(&ctx, 0, sizeof ctx);
  printf("Content-Type: text/plain\r\n\r\n");
  printf("calls=%d token=%d leftover=%s euid=%u\n", calls, VelkCgiIsTokenEnable(NULL),
         left ? left : "-", (unsigned)geteuid());
  if (change) {
    ++calls;
    VelkCgiIsTokenEnable(&ctx); /* decides from enable_velk_token=yes in the query */
    setenv("WARM_LEFTOVER", "yes", 1);
    if (geteuid() == 0 && seteuid(65534) != 0) return 1;
    printf("changed: calls=%d token=%d euid=%u\n", calls, VelkCgiIsTokenEnable(NULL),
           (unsigned)geteuid());
  }
  VelkCgiFree(&ctx);
  return 0;
}
