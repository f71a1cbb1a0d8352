/* Small helpers shared by the sample CGI programs: HTML output with escaping,
 * the page frame, and the per-user upload store. Everything that concerns
 * requests, sessions and uploads is the library's (velkcgi.h). */
#ifndef VELKCGI_DEMO_H
#define VELKCGI_DEMO_H

#include <stddef.h>
#include <velkcgi.h>

/* The PAM service the login program authenticates under. */
#define DEMO_PAM_SERVICE "velkdemo"

/* Starts the request: a zeroed context initialised for the program's own
 * directory (where texts/ lies). 1 on success; on failure a 500 page has been
 * printed and the caller only calls VelkCgiFree. */
int demo_init(CgiContext *ctx);

/* The UI string of key, or fallback when the strings files lack it. */
const char *demo_text(CgiContext *ctx, const char *key, const char *fallback);

/* Writes s with &, <, >, " and ' escaped for HTML text and attributes. */
void demo_html(const char *s);
/* Writes s as the inside of a JSON string (RFC 8259 escapes). */
void demo_json(const char *s);

/* Sets "Content-type" (and "Status" unless NULL), prints the header block
 * with the cookies, then the page head with title. */
void demo_page_begin(CgiContext *ctx, const char *status, const char *title);
void demo_page_end(void);
/* A header block without body content type: status and Location. */
void demo_redirect(CgiContext *ctx, const char *location);
/* A complete error page. */
void demo_fail(CgiContext *ctx, const char *status, const char *message);

/* The upload store of user ("demo_store" setting + "/" + user), created with
 * mode 0700 when missing; 1 with the path in buf, 0 when there is no store
 * or the user name cannot name a directory. */
int demo_user_store(CgiContext *ctx, const char *user, char *buf, size_t size);
/* Reduces a client's file name to a safe name in one directory: the part
 * after the last "/" or "\\", bytes outside letters, digits and " ._-+,()"
 * replaced by "_", no leading dot, at most 200 bytes; "upload" when nothing
 * is left. */
void demo_safe_name(const char *client, char *buf, size_t size);

#endif
