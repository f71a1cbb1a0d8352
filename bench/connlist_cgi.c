/* The session page's connection list, as a CGI program shows it: context,
 * the check, then VELKCgiLoginUserCurrentLog. Prints "list N" with the
 * number of connections, or "list unavailable" when the list could not be
 * had (the store's lock was not had in time, the store unreadable). */
#include <stdio.h>
#include <stdlib.h>

#include "velkcgi.h"

int main(void) {
  CgiContext ctx = {0};
  AuthRequest req = {VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER, 0};
  char user[64];
  ConnectionEntry* list = NULL;
  int rc, n;
  if (VelkCgiInit("/app", &ctx) != 1) return 2;
  VelkCgiLoadInCookies(&ctx);
  rc = VelkCgiIsAuthorized(&ctx, user, (int)sizeof user, &req, 0);
  if (rc != 1 && rc != 2) {
    VelkCgiFree(&ctx);
    printf("Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\ndenied %d\n", rc);
    return 0;
  }
  n = VELKCgiLoginUserCurrentLog(ctx.szSessFile, &list);
  VelkCgiPrintHTTPHeader(&ctx);
  if (n < 0)
    printf("list unavailable\n");
  else
    printf("list %d\n", n);
  free(list);
  VelkCgiFree(&ctx);
  return 0;
}
