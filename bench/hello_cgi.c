/* hello: the smallest whole request on the library: VelkCgiInit, one GET
 * parameter, the header block and one line. bare_hello prints the same
 * without the library. */
#include <stdio.h>
#include <string.h>

#include "velkcgi.h"

int main(void) {
  CgiContext ctx;
  memset(&ctx, 0, sizeof ctx);
  if (!VelkCgiInit("/www", &ctx)) return 1;
  VelkCgiSetHTTPHeader(&ctx, "Content-Type", "text/plain");
  VelkCgiPrintHTTPHeader(&ctx);
  printf("hello %s\n", VelkCgiGetCGIParam(&ctx, "name", "nobody"));
  VelkCgiFree(&ctx);
  return 0;
}
