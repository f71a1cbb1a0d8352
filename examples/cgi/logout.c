/* logout.cgi: ends the session of the cookie "id" and deletes the cookie,
 * then sends the browser back to the login page.
 *
 * Only a POST with the session's request token logs out: a link or an image
 * on another site must not end a session. When the store cannot remove the
 * session and it still opens pages, the user is told so and stays signed
 * in: the cookie is deleted only once the session is gone. (VelkCgiLogout deletes the cookie
 * whatever the removal gave, which would leave a live session behind a browser that believes it
 * logged out; hence VelkCgiLogoutEx with the cookie's identifier.) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <velkcgi_warm.h>

#include "demo.h"

/* After a failed removal: does the session still open pages? The library
 * removes the session's access-time file before its line, so a removal
 * that failed half way may have ended the session all the same. */
static int still_signed_in(CgiContext *ctx) {
  AuthRequest req;
  memset(&req, 0, sizeof req);
  req.flags = VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER | VELKCGI_AUTH_QUIET_TOKEN;
  req.readOnly = 1;
  char user[256];
  int rc = VelkCgiIsAuthorized(ctx, user, (int)sizeof user, &req, 0);
  return rc == 1 || rc == 2 || rc == -7;
}

static void log_out(CgiContext *ctx) {
  char user[1024] = "";
  if (demo_authorize_change(ctx, user, (int)sizeof user, 0) == 0) return;
  char sid[128];
  snprintf(sid, sizeof sid, "%s", VelkCgiGetInCookies(ctx, "id", ""));
  char name[1024] = "";
  if (VelkCgiLogoutEx(ctx, sid, name) != 1 && still_signed_in(ctx)) {
    demo_fail(ctx, "503 Service Unavailable",
              demo_text(ctx, "logout_failed",
                        "The session could not be ended; you are still signed in. "
                        "Try again later."));
    return;
  }
  VelkCgiLoginWriteLog(1, user, "signed out");
  /* The header block carries the deleted cookie along with the redirect. */
  VelkCgiDelCookies(ctx, "id", "/", NULL);
  demo_redirect(ctx, "/index.cgi?logout=1");
}

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (demo_init(&ctx)) {
    VelkCgiLoadInCookies(&ctx);
    VelkCgiLoadText(&ctx, "common", NULL);
    log_out(&ctx);
  }
  VelkCgiFree(&ctx);
  return 0;
}
