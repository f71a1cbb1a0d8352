/* A login request as the login page makes it: context, the login through
 * PAM (VelkCgiLogin, which also creates the session and its cookie), the
 * header block. User and password come from the environment of this
 * program (BENCH_USER, BENCH_PASSWORD) so that the program stays free of
 * credentials. Exit status 0 when the login succeeded. */
#include <stdio.h>
#include <stdlib.h>

#include "velkcgi.h"

int main(void) {
  CgiContext ctx = {0};
  LoginInfo info = {0};
  char sid[128];
  int rc;
  info.user = getenv("BENCH_USER");
  info.password = getenv("BENCH_PASSWORD");
  info.flags = VELKCGI_LOGIN_ADMIN | VELKCGI_LOGIN_LOCAL;
  if (info.user == NULL || info.password == NULL) return 2;
  if (VelkCgiInit("/app", &ctx) != 1) return 2;
  rc = VelkCgiLogin(&ctx, sid, (int)sizeof sid, &info);
  VelkCgiPrintHTTPHeader(&ctx);
  VelkCgiFree(&ctx);
  if (rc != 1) fprintf(stderr, "login failed: %d\n", rc);
  return rc == 1 ? 0 : 1;
}
