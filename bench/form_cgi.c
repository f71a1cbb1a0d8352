/* A form POST as a CGI program receives it: the parameters of an
 * application/x-www-form-urlencoded body loaded into the context
 * (VelkCgiLoadCGIParam) and the last one looked up. BENCH_LAST names it and
 * BENCH_LAST_SIZE gives its length; exit status 0 when it arrived whole (or,
 * without BENCH_LAST, when the load succeeded). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velkcgi.h"

int main(void) {
  CgiContext ctx = {0};
  const char *last = getenv("BENCH_LAST");
  const char *size = getenv("BENCH_LAST_SIZE");
  int ok = VelkCgiLoadCGIParam(&ctx) == 1;
  if (ok && last != NULL) {
    const char *v = VelkCgiGetCGIParam(&ctx, last, NULL);
    ok = v != NULL && size != NULL && strlen(v) == strtoul(size, NULL, 10);
  }
  VelkCgiFree(&ctx);
  if (!ok) fprintf(stderr, "form_cgi: the parameters did not arrive whole\n");
  return ok ? 0 : 1;
}
