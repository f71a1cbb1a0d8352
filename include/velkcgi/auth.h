/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_AUTH_H
#define VELKCGI_AUTH_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the caller asks of the authorization check; only read. */
typedef struct AuthRequest {
  /* 1: administrators get 2; 2: every other user gets 1;
   * 16: a failed token check is not logged. */
  int flags;
  /* non-zero: neither refresh the access time nor end a timed-out session */
  int readOnly;
} AuthRequest;

#define VELKCGI_AUTH_ADMIN 1
#define VELKCGI_AUTH_USER 2
#define VELKCGI_AUTH_QUIET_TOKEN 16

/* Results of the authorization check. */
#define VELKCGI_AUTH_OK_ADMIN 2     /* authorized, administrator (flag 1 asked) */
#define VELKCGI_AUTH_OK_USER 1      /* authorized, ordinary user (flag 2 asked) */
#define VELKCGI_AUTH_TIMED_OUT (-1) /* the session timed out */
#define VELKCGI_AUTH_DENIED (-2)    /* not authorized */
#define VELKCGI_AUTH_BAD_ARGS (-4)  /* bad arguments or no client address */
#define VELKCGI_AUTH_NO_COOKIE (-5) /* (VelkCgiIsAuthorized) no cookie "id" */
#define VELKCGI_AUTH_BAD_TOKEN (-7) /* request token missing or wrong */

/* Does this request belong to a live session?
 *  2  authorized, administrator (flag 1 asked)
 *  1  authorized, ordinary user (flag 2 asked)
 * -1  the session timed out
 * -2  not authorized (no live record, other address, user gone or expired,
 *     no application privilege, role not asked, store unreadable)
 * -4  bad arguments or no client address
 * -5  (VelkCgiIsAuthorized) no cookie "id"
 * -7  the session needs a request token and the request's is missing/wrong
 * On 1 or 2, user holds the user name, "USERNAME" is set, the eleven options
 * hold the session's values and the session's access time is now.
 *
 * VelkCgiIsAuthorized takes the session identifier from the cookie "id" and
 * the application from a service number (2 file manager, 3 audio,
 * 4 surveillance, 5 download; others: none). VelkCgiIsAuthorizedEx takes
 * both from the caller (app may be NULL).
 *
 * VelkCgiAuthStoreFault: why the last check of this process (process-wide,
 * reset by each check) could not read the session store, so that a -2 that
 * says nothing about the session can be told from "not signed in":
 * VELKCGI_STORE_OK (0: the store was read, or there is none yet),
 * VELKCGI_STORE_UNREADABLE (1: the store or its lock file cannot be opened
 * or read) or VELKCGI_STORE_BUSY (2: the lock was not had within the
 * wait). Either fault is the system's, not the user's: answer 503. A store
 * that can be read but not written (a read-only file system) answers the
 * check; the access time that cannot be refreshed is logged. */
#define VELKCGI_STORE_OK 0
#define VELKCGI_STORE_UNREADABLE 1
#define VELKCGI_STORE_BUSY 2
VELKCGI_EXPORT int VelkCgiIsAuthorized(CgiContext *ctx, char *user, int size,
                                       const AuthRequest *req, int service);
VELKCGI_EXPORT int VelkCgiIsAuthorizedEx(CgiContext *ctx, const char *sid, char *user, int size,
                                         const AuthRequest *req, const char *app);
VELKCGI_EXPORT int VelkCgiAuthStoreFault(void);

#ifdef __cplusplus
}
#endif
#endif
