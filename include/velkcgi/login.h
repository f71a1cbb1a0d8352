/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_LOGIN_H
#define VELKCGI_LOGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Login and session creation.
 *
 * A login checks the client address against the auto-block list, the
 * user's kind against the permitted flags, the password through PAM
 * (service: LoginInfo.service, or the setting "pam_service" of
 * "/usr/velk/etc/login.conf", default "webui"), then the user's one-time
 * password (RFC 6238) when the user has one, and creates the session: a
 * record in the store, an access-time file, the cookie "id" and, when the
 * request asks for one ("enable_velk_token=yes"), a request token in the
 * header "X-VELK-TOKEN". "USERNAME" is set to the user. Failed attempts
 * (credentials or account refused, the user "root", a wrong one-time
 * password) are reported to the auto-block service; they expire with its
 * window, a success does not clear them. A system error (-4) is not
 * counted.
 *
 * Results (VELKCGI_LOGIN_* below):
 *  1 logged in (VelkCgiTestLogin: credentials good)
 * -1 account expired
 * -2 wrong password or unknown user
 * -3 refused: address blocked, user "root", kind not permitted, too many
 *    tries, account denied
 * -4 error: bad parameter, no client address, other PAM failure (also:
 *    libpam cannot be loaded; it is loaded by the first check), no
 *    session created
 * -5 the user has a one-time password and none was given
 * -6 the one-time password is wrong */
#define VELKCGI_LOGIN_OK 1
#define VELKCGI_LOGIN_EXPIRED (-1)
#define VELKCGI_LOGIN_BAD_PASSWORD (-2)
#define VELKCGI_LOGIN_REFUSED (-3)
#define VELKCGI_LOGIN_ERROR (-4)
#define VELKCGI_LOGIN_NEED_OTP (-5)
#define VELKCGI_LOGIN_BAD_OTP (-6)

/* Who may log in through a program (LoginInfo.flags). */
#define VELKCGI_LOGIN_ADMIN 1  /* administrators (domain/directory ones need 4/8 too) */
#define VELKCGI_LOGIN_LOCAL 2  /* local users that are not administrators */
#define VELKCGI_LOGIN_DOMAIN 4 /* Windows domain users: "DOMAIN\\user" */
#define VELKCGI_LOGIN_LDAP 8   /* directory users: "user@realm" */

/* What the login program passes; only read. */
typedef struct LoginInfo {
  const char *user;     /* as typed */
  const char *password; /* handed to PAM only */
  const char *service;  /* PAM service; required with flag 4 or 8 */
  int flags;            /* VELKCGI_LOGIN_* */
  int remember;         /* 1: "duration" 43200 minutes; non-zero: 30-day cookie */
} LoginInfo;

/* VelkCgiLogin: VelkCgiLoginEx, then on 1 the identifier into buf, the
 * cookie "id" (path "/", 43200 minutes when remember is non-zero, else a
 * browser-session cookie) and HTTP_COOKIE "id=<identifier>". */
VELKCGI_EXPORT int VelkCgiLogin(CgiContext *ctx, char *buf, int size, const LoginInfo *info);
/* The login without a one-time code and without cookie: the identifier
 * into sid (size at least 1). A user who has a one-time password gets -5
 * and no session: only VelkCgiLoginWithOTPAuth signs them in. */
VELKCGI_EXPORT int VelkCgiLoginEx(CgiContext *ctx, char *sid, int size, const LoginInfo *info);
/* As VelkCgiLogin, also checking the one-time password (NULL counts as
 * empty). */
VELKCGI_EXPORT int VelkCgiLoginWithOTPAuth(CgiContext *ctx, char *buf, int size,
                                           const LoginInfo *info, const char *code);
/* A session for info->user without any check (user and remember used);
 * cookie "id" for the browser session; no HTTP_COOKIE. 1 or -4. */
VELKCGI_EXPORT int VelkCgiLoginNoAuth(CgiContext *ctx, char *buf, int size, const LoginInfo *info);
/* Checks user, password and code (NULL counts as empty) like a login;
 * creates nothing, ignores the flags. */
VELKCGI_EXPORT int VelkCgiTestLogin(const LoginInfo *info, const char *code);
/* Reports one failed login from addr (tag: service, NULL or "" is "VOS")
 * to the auto-block service, and for the client the connection vouches for
 * (VelkCgiGetRemoteIP) when that differs. Only valid addresses are
 * reported, never another element of the forwarded list, and never a
 * trusted proxy's address for a client it forwards. */
VELKCGI_EXPORT void AutoBlockFailLoginSet(const char *addr, const char *tag);

#ifdef __cplusplus
}
#endif
#endif
