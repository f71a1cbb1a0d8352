/* The passkey parts of the demo's pages: the markup that static/passkey.js
 * fills and drives (the requests go to passkey.cgi). */
#ifndef VELKCGI_DEMO_PASSKEY_PAGE_H
#define VELKCGI_DEMO_PASSKEY_PAGE_H

#include <velkcgi.h>

/* The login page: "Sign in with a passkey" (no user name); on the step
 * of the one-time code (otp_step non-zero) the button that uses a passkey
 * in the code's place, with the name and password typed. */
void demo_passkey_login(CgiContext *ctx, int otp_step);
/* The session page: the user's passkeys and "Add a passkey". */
void demo_passkey_own(CgiContext *ctx);
/* The administrator's page: every user's passkeys, each with "Remove". */
void demo_passkey_admin(CgiContext *ctx);

#endif
