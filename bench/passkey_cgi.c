/* The passkey requests as the login and session pages make them; the first
 * argument names the step:
 *   begin            sign-in begin (no user: discoverable credentials); the
 *                    header block with the challenge's cookie, then the
 *                    options after a line "OPTIONS="
 *   signin           the sign-in without a password: the browser's response
 *                    (the POST body, on standard input) checked, the session
 *                    made as a login makes it, the header block
 *   register-begin   registration begin for BENCH_USER in session BENCH_SID
 *   register-finish  its finish, the response on standard input
 * Exit status 0 when the step succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velkcgi.h"

static char *ReadAll(void) {
  size_t cap = 4096, n = 0, got;
  char *buf = malloc(cap);
  if (buf == NULL) return NULL;
  while ((got = fread(buf + n, 1, cap - n - 1, stdin)) > 0) {
    n += got;
    if (cap - n < 2) {
      char *more = realloc(buf, cap * 2);
      if (more == NULL) {
        free(buf);
        return NULL;
      }
      buf = more;
      cap *= 2;
    }
  }
  buf[n] = '\0';
  return buf;
}

int main(int argc, char **argv) {
  CgiContext ctx = {0};
  char *options = NULL, *response = NULL;
  const char *user = getenv("BENCH_USER"), *sid_in = getenv("BENCH_SID");
  int rc = -4;
  if (argc != 2) return 2;
  if (VelkCgiInit("/app", &ctx) != 1) return 2;
  if (strcmp(argv[1], "begin") == 0) {
    rc = VelkCgiPasskeySignInBegin(&ctx, NULL, &options);
  } else if (strcmp(argv[1], "signin") == 0) {
    LoginInfo info = {0};
    char sid[128];
    info.flags = VELKCGI_LOGIN_ADMIN | VELKCGI_LOGIN_LOCAL;
    response = ReadAll();
    if (response != NULL) rc = VelkCgiPasskeySignIn(&ctx, sid, (int)sizeof sid, &info, response);
  } else if (strcmp(argv[1], "register-begin") == 0 && user != NULL && sid_in != NULL) {
    rc = VelkCgiPasskeyRegisterBegin(&ctx, sid_in, user, &options);
  } else if (strcmp(argv[1], "register-finish") == 0 && user != NULL && sid_in != NULL) {
    response = ReadAll();
    if (response != NULL) rc = VelkCgiPasskeyRegisterFinish(&ctx, sid_in, user, response, "bench");
  }
  VelkCgiPrintHTTPHeader(&ctx);
  if (options != NULL) printf("OPTIONS=%s\n", options);
  free(options);
  free(response);
  VelkCgiFree(&ctx);
  if (rc != 1) fprintf(stderr, "%s failed: %d\n", argv[1], rc);
  return rc == 1 ? 0 : 1;
}
