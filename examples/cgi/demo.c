#define _POSIX_C_SOURCE 200809L
#include "demo.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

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
  memset(ctx, 0, sizeof *ctx);
  if (VelkCgiInit(dir, ctx) != 1) {
    demo_fail(ctx, "500 Internal Server Error", "The request context could not be set up.");
    return 0;
  }
  return 1;
}

const char *demo_text(CgiContext *ctx, const char *key, const char *fallback) {
  return VelkCgiGetText(ctx, key, fallback);
}

void demo_html(const char *s) {
  for (; s != NULL && *s != '\0'; ++s) {
    switch (*s) {
      case '&':
        fputs("&amp;", stdout);
        break;
      case '<':
        fputs("&lt;", stdout);
        break;
      case '>':
        fputs("&gt;", stdout);
        break;
      case '"':
        fputs("&quot;", stdout);
        break;
      case '\'':
        fputs("&#39;", stdout);
        break;
      default:
        putchar(*s);
    }
  }
}

void demo_json(const char *s) {
  for (; s != NULL && *s != '\0'; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c < 0x20)
      printf("\\u%04x", c);
    else
      putchar(c);
  }
}

void demo_page_begin(CgiContext *ctx, const char *status, const char *title) {
  if (status != NULL) VelkCgiSetHTTPHeader(ctx, "Status", status);
  VelkCgiSetHTTPHeader(ctx, "Content-type", "text/html; charset=utf-8");
  VelkCgiSetHTTPHeader(ctx, "Cache-Control", "no-store");
  VelkCgiPrintHTTPHeader(ctx);
  const char *lang = VelkCgiGetLang(ctx);
  fputs("<!DOCTYPE html>\n<html lang=\"", stdout);
  demo_html(lang != NULL && strcmp(lang, "ger") == 0 ? "de" : "en");
  fputs("\">\n<head>\n<meta charset=\"utf-8\">\n<title>", stdout);
  demo_html(title);
  fputs(
      "</title>\n<link rel=\"stylesheet\" href=\"/static/demo.css\">\n"
      "<link rel=\"icon\" href=\"data:,\">\n</head>\n<body>\n<main>\n",
      stdout);
}

void demo_page_end(void) { fputs("</main>\n</body>\n</html>\n", stdout); }

void demo_redirect(CgiContext *ctx, const char *location) {
  /* A relative Location is allowed in a client redirect (RFC 7231, 7.1.2). */
  VelkCgiSetHTTPHeader(ctx, "Status", "303 See Other");
  VelkCgiSetHTTPHeader(ctx, "Location", location);
  VelkCgiSetHTTPHeader(ctx, "Cache-Control", "no-store");
  VelkCgiPrintHTTPHeader(ctx);
}

void demo_fail(CgiContext *ctx, const char *status, const char *message) {
  demo_page_begin(ctx, status, "Error");
  fputs("<h1>Error</h1>\n<p class=\"error\">", stdout);
  demo_html(message);
  fputs("</p>\n", stdout);
  demo_page_end();
}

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

void demo_safe_name(const char *client, char *buf, size_t size) {
  const char *base = client != NULL ? client : "";
  for (const char *p = base; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  while (*base == '.') ++base;
  size_t limit = size - 1 < 200 ? size - 1 : 200;
  size_t n = 0;
  for (; base[n] != '\0' && n < limit; ++n) {
    unsigned char c = (unsigned char)base[n];
    int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             strchr(" ._-+,()", c) != NULL;
    buf[n] = ok ? (char)c : '_';
  }
  buf[n] = '\0';
  if (n == 0) snprintf(buf, size, "upload");
}
