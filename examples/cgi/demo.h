/* Small helpers shared by the sample CGI programs: the page, built in memory
 * and sent with its own Content-Length, HTML output with escaping, the
 * checks of a signed-in request, and the per-user upload store. Everything
 * that concerns requests, sessions and uploads is the library's (velkcgi.h). */
#ifndef VELKCGI_DEMO_H
#define VELKCGI_DEMO_H

#include <stddef.h>
#include <time.h>
#include <velkcgi.h>

/* The PAM service the login program authenticates under. */
#define DEMO_PAM_SERVICE "velkdemo"

/* Starts the request: a zeroed context initialised for the program's own
 * directory (where texts/ lies), with the header lines every response
 * carries (no framing by other sites), and an empty page in memory. 1 on
 * success; on failure an error page has been sent and the caller only calls
 * VelkCgiFree. */
int demo_init(CgiContext *ctx);

/* The UI string of key, or fallback when the strings files lack it. */
const char *demo_text(CgiContext *ctx, const char *key, const char *fallback);

/* ---- the page in memory -------------------------------------------------------
 * Everything below writes into the page, which demo_send sends as one
 * response with Content-Length: a program that dies half way sends nothing
 * rather than a page that looks complete. */
void demo_puts(const char *s);
void demo_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* s with &, <, >, " and ' escaped for HTML text and attributes. */
void demo_html(const char *s);
/* s as the inside of a JSON string (RFC 8259 escapes). */
void demo_json(const char *s);

/* Sends the page: Status (unless NULL), Content-Type, Content-Length, the
 * cookies, then the body. */
void demo_send(CgiContext *ctx, const char *status, const char *content_type);

/* Starts an HTML page (doctype, head with title, viewport and style sheet);
 * demo_page_end closes it and sends it. */
void demo_page_begin(CgiContext *ctx, const char *title);
void demo_page_end(CgiContext *ctx, const char *status);
/* A 303 to location with no body. */
void demo_redirect(CgiContext *ctx, const char *location);
/* A complete error page. */
void demo_fail(CgiContext *ctx, const char *status, const char *message);
/* {"ok":false,"error":message,"code":code} with status. */
void demo_json_error(CgiContext *ctx, const char *status, const char *message, int code);

/* ---- signed-in requests -------------------------------------------------------- */

/* Reads the request's parameters (the body of a POST form) and, when the
 * library refused the body (too large or too many pairs: 413; not complete
 * within its deadline: 408; the limits are settings of login.conf), sends
 * that refusal and returns 1; else 0. */
int demo_form_refused(CgiContext *ctx);
/* 1 when the request method is POST. */
int demo_is_post(void);
/* The session's request token ("" when the session has none); valid after
 * an authorization result of 1 or 2. */
const char *demo_token(CgiContext *ctx);
/* Writes the hidden field "VelkToken" with the session's token, for a form
 * that changes something. The token never goes into a form's address: there
 * it would land in the web server's access log and in the Referer of the
 * page that follows. */
void demo_token_field(CgiContext *ctx);
/* After an authorization result other than 1 or 2: when the session store
 * could not be read (VelkCgiAuthStoreFault), sends 503 with a plain message
 * (JSON when json is non-zero) and returns 1; else 0. */
int demo_store_failed(CgiContext *ctx, int json);
/* Checks a request that changes something: a POST of a session with a
 * request token, which the request presented in the header X-VELK-TOKEN or,
 * from a form (application/x-www-form-urlencoded), in its field "VelkToken"
 * (VelkCgiIsAuthorized checks it). Returns the authorization result (1 or 2) with the user name in
 * user; otherwise a refusal has been sent (JSON when json is non-zero:
 * 401 without a session, 403 without the token, 405 for another method)
 * and the result is 0; 503 when the store cannot be read). */
int demo_authorize_change(CgiContext *ctx, char *user, int size, int json);
/* Checks a request that only looks (a GET): the authorization result
 * (VELKCGI_AUTH_OK_USER or VELKCGI_AUTH_OK_ADMIN) with the user name in
 * user; otherwise an answer has been sent and the result is 0: 503 when the
 * store cannot be read, 403 for a missing or wrong request token, and
 * without a session the login page (401 in JSON when json is non-zero). */
int demo_authorize_view(CgiContext *ctx, char *user, int size, int json);

/* A time as "YYYY-MM-DD HH:MM:SS ZONE" in local time (the zone's name, or
 * its offset from UTC). */
void demo_format_time(time_t t, char *buf, size_t size);
/* The same for a local time written as "%Y/%m/%d %H:%M:%S" (the form of
 * the connection list); the text itself when it is in no such form. */
void demo_format_local(const char *text, char *buf, size_t size);

/* ---- the store ----------------------------------------------------------------- */

/* The upload store of user ("demo_store" setting + "/" + user), created with
 * mode 0700 when missing; 1 with the path in buf, 0 when there is no store
 * or the user name cannot name a directory. */
int demo_user_store(CgiContext *ctx, const char *user, char *buf, size_t size);
/* Turns a client's file name into a name in one directory, keeping it as
 * the browser sent it as far as that is a sound file name: the client's
 * path is dropped (the part after the last "/" or "\\", RFC 7578 section
 * 4.2), "%22" becomes the double quote that browsers send so (HTML's
 * form encoding), bytes that are no valid UTF-8 and control characters
 * become "_",
 * leading dots go, and the name is cut to at most 200 bytes at a character
 * boundary; "upload" when nothing is left. Valid UTF-8 is kept byte for
 * byte (no normalisation). */
void demo_safe_name(const char *client, char *buf, size_t size);

/* A fixed path of the platform (such as "/usr/velk/bin/velkautoblock") as
 * this program finds it: below VELKCGI_ROOT in a test or demo build. */
void demo_fixed_path(const char *path, char *buf, size_t size);

/* ---- the sessions ------------------------------------------------------------- */

typedef struct {
  char id[100];
  char handle[17];
  char user[128];
  char host[64];
  time_t active; /* the access time of the session's file; 0 when unknown */
  int order;     /* its place in the store: sign-in order */
} DemoSession;

/* The handle of a session identifier: FNV-1a (64 bits) in hexadecimal. It
 * names the session in a form or a file name without giving away the
 * identifier. */
void demo_session_handle(const char *id, char *buf, size_t size);
/* Every session of the store, in the store's order, into *out (malloc'd,
 * the caller frees it; NULL when there is none). The count, or -1 when the
 * store cannot be read. A read without the lock: the store is replaced
 * whole, never written in place, so every line read is a whole record. */
int demo_read_sessions(CgiContext *ctx, DemoSession **out);

/* Why a session was ended, for the next request that still carries its
 * cookie: the login page then says so. Reasons: "ended" (an administrator
 * ended it), "limit" (its user signed in more often than
 * "demo_sessions_per_user" allows). Kept as a file named by the session's
 * handle in the folder of the setting "demo_ended"; notes older than a day
 * go when the next one is written. */
void demo_note_ended(CgiContext *ctx, const char *sid, const char *reason);
/* The reason noted for the session of the request's cookie "id", removed
 * as it is read: "ended", "limit", or NULL. */
const char *demo_take_ended_note(CgiContext *ctx);
/* Sends the browser to the login page after an authorization result rc
 * below 1: with the reason of an ended session when one was noted. */
void demo_redirect_login(CgiContext *ctx, int rc);

#endif
