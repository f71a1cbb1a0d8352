#define _GNU_SOURCE /* open_memstream, strptime, tm_gmtoff */
#include "demo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The page being built; NULL when none could be opened, and then every
 * writer goes nowhere and demo_send answers 500. */
static FILE *g_page;
static char *g_page_text;
static size_t g_page_size;

static void page_open(void) {
  g_page_text = NULL;
  g_page_size = 0;
  g_page = open_memstream(&g_page_text, &g_page_size);
}

/* Takes one of the "demo_client_max" (default 8) request slots of the
 * client's address in the directory "demo_clients": a lock on one of the
 * files "<address>.<n>", held until the process ends. 0 when all are taken,
 * i.e. that many requests of this client are running; 1 otherwise, also
 * when there is no such directory (nothing is counted then). The web server
 * has no limit of its own per client. */
static int take_client_slot(CgiContext *ctx) {
  const char *dir = VelkCgiGetInfo(ctx, "demo_clients", NULL);
  const char *addr = getenv("REMOTE_ADDR");
  unsigned char bin[sizeof(struct in6_addr)];
  if (dir == NULL || dir[0] != '/' || addr == NULL ||
      (inet_pton(AF_INET, addr, bin) != 1 && inet_pton(AF_INET6, addr, bin) != 1))
    return 1;
  int max = atoi(VelkCgiGetInfo(ctx, "demo_client_max", "8"));
  if (max <= 0 || max > 1000) max = 8;
  int reachable = 0;
  for (int i = 0; i < max; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.%d", dir, addr, i);
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    reachable = 1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1; /* fd stays open: the slot */
    close(fd);
  }
  return !reachable;
}

int demo_init(CgiContext *ctx) {
  /* The program's directory holds texts/; the web server names the script
   * in SCRIPT_FILENAME (RFC 3875 leaves it to the server; lighttpd sets it). */
  char dir[1024] = ".";
  const char *script = getenv("SCRIPT_FILENAME");
  if (script != NULL && script[0] == '/' && strlen(script) < sizeof dir) {
    strcpy(dir, script);
    char *slash = strrchr(dir, '/');
    if (slash == dir)
      slash[1] = '\0';
    else
      *slash = '\0';
  }
  page_open();
  memset(ctx, 0, sizeof *ctx);
  int ok = VelkCgiInit(dir, ctx) == 1;
  /* No page of the demo may be shown inside another site's frame, where
   * its buttons could be clicked unseen (CSP Level 2 and RFC 7034). */
  VelkCgiSetHTTPHeader(ctx, "Content-Security-Policy", "frame-ancestors 'none'");
  VelkCgiSetHTTPHeader(ctx, "X-Frame-Options", "DENY");
  VelkCgiSetHTTPHeader(ctx, "Cache-Control", "no-store");
  if (!ok) {
    demo_fail(ctx, "500 Internal Server Error", "The request context could not be set up.");
    return 0;
  }
  if (!take_client_slot(ctx)) {
    /* The request's body stays unread, so the connection cannot carry
     * another request: the server closes it, and the client must know. */
    VelkCgiSetHTTPHeader(ctx, "Connection", "close");
    VelkCgiSetHTTPHeader(ctx, "Retry-After", "5");
    demo_fail(ctx, "429 Too Many Requests",
              "Too many requests from your address are running. Try again in a moment.");
    return 0;
  }
  return 1;
}

const char *demo_text(CgiContext *ctx, const char *key, const char *fallback) {
  return VelkCgiGetText(ctx, key, fallback);
}

void demo_puts(const char *s) {
  if (g_page != NULL && s != NULL) fputs(s, g_page);
}

void demo_printf(const char *format, ...) {
  if (g_page == NULL) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(g_page, format, ap);
  va_end(ap);
}

void demo_html(const char *s) {
  if (g_page == NULL) return;
  for (; s != NULL && *s != '\0'; ++s) {
    switch (*s) {
      case '&':
        fputs("&amp;", g_page);
        break;
      case '<':
        fputs("&lt;", g_page);
        break;
      case '>':
        fputs("&gt;", g_page);
        break;
      case '"':
        fputs("&quot;", g_page);
        break;
      case '\'':
        fputs("&#39;", g_page);
        break;
      default:
        putc(*s, g_page);
    }
  }
}

void demo_json(const char *s) {
  if (g_page == NULL) return;
  for (; s != NULL && *s != '\0'; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\')
      fprintf(g_page, "\\%c", c);
    else if (c < 0x20 || c == 0x7f)
      fprintf(g_page, "\\u%04x", c);
    else
      putc(c, g_page);
  }
}

void demo_send(CgiContext *ctx, const char *status, const char *content_type) {
  int ok = g_page != NULL && fflush(g_page) == 0 && !ferror(g_page);
  if (!ok) {
    status = "500 Internal Server Error";
    content_type = "text/plain; charset=utf-8";
  }
  char length[32];
  snprintf(length, sizeof length, "%zu", ok ? g_page_size : 0);
  if (status != NULL) VelkCgiSetHTTPHeader(ctx, "Status", status);
  VelkCgiSetHTTPHeader(ctx, "Content-Type", content_type);
  VelkCgiSetHTTPHeader(ctx, "Content-Length", length);
  VelkCgiPrintHTTPHeader(ctx);
  if (ok) fwrite(g_page_text, 1, g_page_size, stdout);
  fflush(stdout);
  if (g_page != NULL) fclose(g_page);
  free(g_page_text);
  page_open(); /* a program may send only once; a second page stays unsent */
}

void demo_page_begin(CgiContext *ctx, const char *title) {
  const char *lang = VelkCgiGetLang(ctx);
  demo_puts("<!DOCTYPE html>\n<html lang=\"");
  demo_html(lang != NULL && strcmp(lang, "ger") == 0 ? "de" : "en");
  demo_puts(
      "\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
  demo_html(title);
  demo_puts(
      "</title>\n<link rel=\"stylesheet\" href=\"/static/demo.css\">\n"
      "<link rel=\"icon\" href=\"data:,\">\n</head>\n<body>\n<main>\n");
}

void demo_page_end(CgiContext *ctx, const char *status) {
  demo_puts("</main>\n</body>\n</html>\n");
  demo_send(ctx, status, "text/html; charset=utf-8");
}

void demo_redirect(CgiContext *ctx, const char *location) {
  /* A relative Location is allowed in a client redirect (RFC 7231, 7.1.2). */
  VelkCgiSetHTTPHeader(ctx, "Location", location);
  demo_send(ctx, "303 See Other", "text/plain; charset=utf-8");
}

void demo_fail(CgiContext *ctx, const char *status, const char *message) {
  demo_page_begin(ctx, "Error");
  demo_puts("<h1>Error</h1>\n<p class=\"error\" id=\"error\">");
  demo_html(message);
  demo_puts("</p>\n<nav><a href=\"/session.cgi\">");
  demo_html(demo_text(ctx, "back_session", "Back to the session page"));
  demo_puts("</a></nav>\n");
  demo_page_end(ctx, status);
}

void demo_json_error(CgiContext *ctx, const char *status, const char *message, int code) {
  demo_puts("{\"ok\":false,\"error\":\"");
  demo_json(message);
  demo_printf("\",\"code\":%d}\n", code);
  demo_send(ctx, status, "application/json");
}

/* ---- signed-in requests ---------------------------------------------------------- */

int demo_form_refused(CgiContext *ctx) {
  (void)VelkCgiGetCGIParam(ctx, "-", NULL); /* the first lookup reads the body */
  switch (VelkCgiParamBodyRefused()) {
    case VELKCGI_BODY_TOO_LARGE:
      /* The rest of the body stays unread: the connection cannot be reused. */
      VelkCgiSetHTTPHeader(ctx, "Connection", "close");
      demo_fail(ctx, "413 Content Too Large", "The form is too large.");
      return 1;
    case VELKCGI_BODY_TOO_SLOW:
      VelkCgiSetHTTPHeader(ctx, "Connection", "close");
      demo_fail(ctx, "408 Request Timeout", "The form arrived too slowly.");
      return 1;
    default:
      return 0;
  }
}

int demo_is_post(void) {
  const char *method = getenv("REQUEST_METHOD");
  return method != NULL && strcasecmp(method, "POST") == 0;
}

const char *demo_token(CgiContext *ctx) {
  const char *token = VelkCgiGetOption(ctx, VELKCGI_OPT_VELKTOKEN, "");
  return strcmp(token, "--------") == 0 ? "" : token;
}

void demo_token_field(CgiContext *ctx) {
  demo_puts("<input type=\"hidden\" name=\"VelkToken\" value=\"");
  demo_html(demo_token(ctx));
  demo_puts("\">");
}

/* 1 when the body is a form's (application/x-www-form-urlencoded). */
static int is_form_body(void) {
  const char *type = getenv("CONTENT_TYPE");
  static const char form[] = "application/x-www-form-urlencoded";
  return type != NULL && strncasecmp(type, form, sizeof form - 1) == 0 &&
         (type[sizeof form - 1] == '\0' || type[sizeof form - 1] == ';' ||
          type[sizeof form - 1] == ' ');
}

int demo_store_failed(CgiContext *ctx, int json) {
  if (VelkCgiAuthStoreFault() == VELKCGI_STORE_OK) return 0;
  /* The sign-in form would not help: its login could not be stored either. */
  VelkCgiSetHTTPHeader(ctx, "Retry-After", "30");
  if (json)
    demo_json_error(ctx, "503 Service Unavailable", "the session store cannot be read", 0);
  else
    demo_fail(ctx, "503 Service Unavailable",
              demo_text(ctx, "store_failed",
                        "The sessions cannot be read right now. Try again in a moment."));
  return 1;
}

int demo_authorize_change(CgiContext *ctx, char *user, int size, int json) {
  if (!demo_is_post()) {
    /* A link, an image or a prefetch must never change anything. */
    VelkCgiSetHTTPHeader(ctx, "Allow", "POST");
    if (json)
      demo_json_error(ctx, "405 Method Not Allowed", "use POST", 0);
    else
      demo_fail(ctx, "405 Method Not Allowed", "This address only takes a form sent with POST.");
    return 0;
  }
  /* The library's check reads the token from the header, the address or
   * the Referer, never from a POST body; a form cannot send a header, and
   * its address must not carry the token. So a form's field is handed to
   * the check as the header it stands for. */
  if (getenv("HTTP_X_VELK_TOKEN") == NULL && is_form_body()) {
    if (demo_form_refused(ctx)) return 0;
    const char *field = VelkCgiGetCGIParam(ctx, "VelkToken", NULL);
    if (field != NULL) setenv("HTTP_X_VELK_TOKEN", field, 1);
  }
  AuthRequest req;
  memset(&req, 0, sizeof req);
  req.flags = VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER;
  int rc = VelkCgiIsAuthorized(ctx, user, size, &req, 0);
  if (rc != VELKCGI_AUTH_OK_USER && rc != VELKCGI_AUTH_OK_ADMIN && demo_store_failed(ctx, json))
    return 0;
  if (rc == VELKCGI_AUTH_BAD_TOKEN ||
      ((rc == VELKCGI_AUTH_OK_USER || rc == VELKCGI_AUTH_OK_ADMIN) && demo_token(ctx)[0] == '\0')) {
    /* A session without a token cannot tell its own forms from another
     * site's: it may look, not change. */
    if (json)
      demo_json_error(ctx, "403 Forbidden", "the request token is missing or wrong", -7);
    else
      demo_fail(ctx, "403 Forbidden",
                "The request token is missing or wrong. Reload the page and try again.");
    return 0;
  }
  if (rc != 1 && rc != 2) {
    if (json)
      demo_json_error(ctx, "401 Unauthorized", "not signed in", rc);
    else
      demo_redirect_login(ctx, rc);
    return 0;
  }
  return rc;
}

int demo_authorize_view(CgiContext *ctx, char *user, int size, int json) {
  AuthRequest req;
  memset(&req, 0, sizeof req);
  req.flags = VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER;
  int rc = VelkCgiIsAuthorized(ctx, user, size, &req, 0);
  if (rc == VELKCGI_AUTH_OK_USER || rc == VELKCGI_AUTH_OK_ADMIN) return rc;
  if (demo_store_failed(ctx, json)) return 0;
  if (rc == VELKCGI_AUTH_BAD_TOKEN) {
    if (json)
      demo_json_error(ctx, "403 Forbidden", "the request token is missing or wrong", rc);
    else
      demo_fail(ctx, "403 Forbidden",
                "The request token is missing or wrong. Reload the page and try again.");
  } else if (json) {
    demo_json_error(ctx, "401 Unauthorized", "not signed in", rc);
  } else {
    demo_redirect_login(ctx, rc);
  }
  return 0;
}

void demo_format_time(time_t t, char *buf, size_t size) {
  struct tm tm;
  if (size == 0) return;
  buf[0] = '\0';
  if (localtime_r(&t, &tm) == NULL) return;
  char zone[16] = "";
  if (tm.tm_zone != NULL && tm.tm_zone[0] != '\0' && tm.tm_zone[0] != '+' && tm.tm_zone[0] != '-')
    snprintf(zone, sizeof zone, "%s", tm.tm_zone);
  else
    strftime(zone, sizeof zone, "UTC%z", &tm);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf, size, "%s %s", when, zone);
}

void demo_format_local(const char *text, char *buf, size_t size) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char *end = text != NULL ? strptime(text, "%Y/%m/%d %H:%M:%S", &tm) : NULL;
  if (end == NULL || *end != '\0') {
    snprintf(buf, size, "%s", text != NULL ? text : "");
    return;
  }
  tm.tm_isdst = -1;
  demo_format_time(mktime(&tm), buf, size);
}

/* ---- the store -------------------------------------------------------------------- */

int demo_user_store(CgiContext *ctx, const char *user, char *buf, size_t size) {
  const char *store = VelkCgiGetInfo(ctx, "demo_store", NULL);
  if (store == NULL || store[0] != '/' || user == NULL || user[0] == '\0' || user[0] == '.' ||
      strchr(user, '/') != NULL)
    return 0;
  int n = snprintf(buf, size, "%s/%s", store, user);
  if (n < 0 || (size_t)n >= size) return 0;
  if (mkdir(buf, 0700) != 0 && errno != EEXIST) return 0;
  struct stat st;
  return lstat(buf, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The length of the valid UTF-8 sequence at s (RFC 3629: shortest form, no
 * surrogates, at most U+10FFFF), 0 when there is none. */
static size_t utf8_length(const unsigned char *s) {
  unsigned char c = s[0];
  size_t n;
  unsigned long cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

/* 1 for a control character of Unicode's Cc class: C0, DEL and C1. */
static int is_control(const unsigned char *s, size_t n) {
  if (n == 1) return s[0] < 0x20 || s[0] == 0x7f;
  return n == 2 && s[0] == 0xc2 && s[1] >= 0x80 && s[1] <= 0x9f;
}

void demo_safe_name(const char *client, char *buf, size_t size) {
  if (size == 0) return;
  const char *base = client != NULL ? client : "";
  for (const char *p = base; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  while (*base == '.') ++base;
  size_t limit = size - 1 < 200 ? size - 1 : 200;
  size_t out = 0;
  const unsigned char *p = (const unsigned char *)base;
  while (*p != '\0') {
    if (p[0] == '%' && p[1] == '2' && p[2] == '2') {
      if (out + 1 > limit) break;
      buf[out++] = '"';
      p += 3;
      continue;
    }
    size_t n = utf8_length(p);
    if (n == 0 || is_control(p, n)) {
      if (out + 1 > limit) break;
      buf[out++] = '_';
      p += n == 0 ? 1 : n;
      continue;
    }
    if (out + n > limit) break;
    memcpy(buf + out, p, n);
    out += n;
    p += n;
  }
  buf[out] = '\0';
  if (out == 0) snprintf(buf, size, "upload");
}

void demo_fixed_path(const char *path, char *buf, size_t size) {
  const char *root = getenv("VELKCGI_ROOT");
  snprintf(buf, size, "%s%s", root != NULL ? root : "", path);
}

/* ---- the sessions ------------------------------------------------------------- */

void demo_session_handle(const char *id, char *buf, size_t size) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char *p = (const unsigned char *)id; *p != '\0'; ++p) {
    h ^= *p;
    h *= 0x100000001b3ULL;
  }
  snprintf(buf, size, "%016" PRIx64, h);
}

int demo_read_sessions(CgiContext *ctx, DemoSession **out) {
  *out = NULL;
  char path[4096];
  if (VelkCgiGetSessPath(ctx, path, (int)sizeof path) != 0) return -1;
  FILE *f = fopen(path, "re");
  if (f == NULL) return -1;
  struct json_object *record = NULL;
  char *line = NULL;
  size_t cap = 0, room = 0;
  ssize_t len;
  int n = 0;
  DemoSession *list = NULL;
  while ((len = getline(&line, &cap, f)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    const char *host, *name, *id;
    if (VelkCgiJsonRecordInit(&record, line) != 1 || record == NULL ||
        VelkCgiJsonRecordParse(record, &host, &name, &id, NULL, NULL) != 1 ||
        strlen(id) >= sizeof list[0].id)
      continue;
    if ((size_t)n == room) {
      size_t more = room == 0 ? 64 : room * 2;
      DemoSession *grown = realloc(list, more * sizeof *grown);
      if (grown == NULL) {
        n = -1;
        break;
      }
      list = grown;
      room = more;
    }
    DemoSession *s = &list[n];
    s->order = n++;
    snprintf(s->id, sizeof s->id, "%s", id);
    snprintf(s->user, sizeof s->user, "%s", name);
    snprintf(s->host, sizeof s->host, "%s", host);
    demo_session_handle(s->id, s->handle, sizeof s->handle);
    s->active = 0;
    char file[4096];
    struct stat st;
    if (ctx->szAccessTimeDir != NULL &&
        snprintf(file, sizeof file, "%s/%s", ctx->szAccessTimeDir, s->id) < (int)sizeof file &&
        lstat(file, &st) == 0)
      s->active = st.st_atime;
  }
  VelkCgiJsonRecordInit(&record, ""); /* releases the last record */
  free(line);
  fclose(f);
  if (n < 0) {
    free(list);
    return -1;
  }
  *out = list;
  return n;
}

/* The note file of a session identifier in the "demo_ended" folder. */
static int ended_note_path(CgiContext *ctx, const char *sid, char *buf, size_t size) {
  const char *dir = VelkCgiGetInfo(ctx, "demo_ended", NULL);
  if (dir == NULL || dir[0] != '/' || sid == NULL || sid[0] == '\0') return 0;
  char handle[17];
  demo_session_handle(sid, handle, sizeof handle);
  return snprintf(buf, size, "%s/%s", dir, handle) < (int)size;
}

/* Notes whose session never came back: gone after a day. */
static void drop_old_notes(const char *dir) {
  DIR *d = opendir(dir);
  if (d == NULL) return;
  time_t old = time(NULL) - 24 * 60 * 60;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    struct stat st;
    if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_mtime < old)
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

void demo_note_ended(CgiContext *ctx, const char *sid, const char *reason) {
  char path[4096];
  if (!ended_note_path(ctx, sid, path, sizeof path)) return;
  drop_old_notes(VelkCgiGetInfo(ctx, "demo_ended", NULL));
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t len = strlen(reason);
  if (write(fd, reason, len) != (ssize_t)len) unlink(path);
  close(fd);
}

const char *demo_take_ended_note(CgiContext *ctx) {
  char path[4096];
  if (!ended_note_path(ctx, VelkCgiGetInCookies(ctx, "id", ""), path, sizeof path)) return NULL;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NULL;
  char text[16] = "";
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  unlink(path);
  if (got <= 0) return NULL;
  text[got] = '\0';
  return strcmp(text, "ended") == 0 ? "ended" : strcmp(text, "limit") == 0 ? "limit" : NULL;
}

void demo_redirect_login(CgiContext *ctx, int rc) {
  const char *why = demo_take_ended_note(ctx);
  if (why == NULL) {
    VelkCgiRedirectLogin(ctx, rc, 0);
    return;
  }
  char query[64];
  snprintf(query, sizeof query, "error=error_%s&service_type=0", why);
  VelkCgiRedirectOutFrame(ctx, "/index.cgi", query);
}
