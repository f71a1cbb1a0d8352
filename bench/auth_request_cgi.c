/* One authorized request, as a CGI program of the web interface makes it:
 * context, cookies, the check, the header block. Exit status 0 when the
 * request was authorized. */
#include <stdio.h>

#include "velkcgi.h"

int main(void) {
  CgiContext ctx = {0};
  AuthRequest req = {VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER, 0};
  char user[64];
  int rc;
  if (VelkCgiInit("/app", &ctx) != 1) return 2;
  VelkCgiLoadInCookies(&ctx);
  rc = VelkCgiIsAuthorized(&ctx, user, (int)sizeof user, &req, 0);
  if (rc == 1 || rc == 2) VelkCgiPrintHTTPHeader(&ctx);
  VelkCgiFree(&ctx);
  return rc == 1 || rc == 2 ? 0 : 1;
}
