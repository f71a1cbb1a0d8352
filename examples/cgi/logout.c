/* logout.cgi: ends the session of the cookie "id" and deletes the cookie,
 * then sends the browser back to the login page. */
#define _POSIX_C_SOURCE 200809L
#include <velkcgi_warm.h>

#include "demo.h"

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (!demo_init(&ctx)) {
    VelkCgiFree(&ctx);
    return 0;
  }
  VelkCgiLoadInCookies(&ctx);
  char user[1024] = "";
  VelkCgiLogout(&ctx, user);
  /* The header block carries the deleted cookie along with the redirect. */
  demo_redirect(&ctx, "/index.cgi?logout=1");
  VelkCgiFree(&ctx);
  return 0;
}
