/* session.cgi: the page of a signed-in user. It checks the session with
 * VelkCgiIsAuthorized, shows the user, the role, the language and UI strings,
 * and lists the current connections; a missing or expired session goes to
 * the login page. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkcgi_warm.h>

#include "demo.h"

static void print_connections(CgiContext *ctx) {
  char path[4096];
  ConnectionEntry *entries = NULL;
  int n = -1;
  if (VelkCgiGetSessPath(ctx, path, (int)sizeof path) == 0)
    n = VELKCgiLoginUserCurrentLog(path, &entries);

  fputs("<h2>", stdout);
  demo_html(demo_text(ctx, "session_connections", "Current connections"));
  fputs("</h2>\n", stdout);
  if (n < 0) {
    fputs(
        "<p class=\"error\" id=\"connections-error\">The connection list is not available "
        "right now.</p>\n",
        stdout);
    return;
  }
  printf("<table id=\"connections\" data-count=\"%d\">\n<tr><th>", n);
  demo_html(demo_text(ctx, "session_col_user", "User"));
  fputs("</th><th>", stdout);
  demo_html(demo_text(ctx, "session_col_host", "Address"));
  fputs("</th><th>", stdout);
  demo_html(demo_text(ctx, "session_col_time", "Since"));
  fputs("</th><th>", stdout);
  demo_html(demo_text(ctx, "session_col_app", "Application"));
  fputs("</th></tr>\n", stdout);
  for (int i = 0; i < n; ++i) {
    fputs("<tr class=\"connection\"><td>", stdout);
    demo_html(entries[i].user);
    fputs("</td><td>", stdout);
    demo_html(entries[i].host);
    fputs("</td><td>", stdout);
    demo_html(entries[i].connTime);
    fputs("</td><td>", stdout);
    demo_html(entries[i].appName);
    fputs("</td></tr>\n", stdout);
  }
  fputs("</table>\n", stdout);
  free(entries); /* one block holds the entries and their texts */
}

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (!demo_init(&ctx)) {
    VelkCgiFree(&ctx);
    return 0;
  }
  VelkCgiLoadInCookies(&ctx);

  AuthRequest req;
  memset(&req, 0, sizeof req);
  req.flags = VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER;
  char user[256] = "";
  int rc = VelkCgiIsAuthorized(&ctx, user, (int)sizeof user, &req, 0);
  if (rc != 1 && rc != 2) {
    /* -1 (timed out) makes the login page say so. */
    VelkCgiRedirectLogin(&ctx, rc, 0);
    VelkCgiFree(&ctx);
    return 0;
  }

  VelkCgiLoadText(&ctx, "common", "session", NULL);
  const char *lang = VelkCgiGetLang(&ctx);
  demo_page_begin(&ctx, NULL, demo_text(&ctx, "session_title", "Session"));
  fputs("<h1>", stdout);
  demo_html(demo_text(&ctx, "app_title", "Demo NAS"));
  fputs("</h1>\n<dl>\n<dt>", stdout);
  demo_html(demo_text(&ctx, "session_welcome", "Signed in as"));
  fputs("</dt><dd id=\"user\">", stdout);
  demo_html(user);
  fputs("</dd>\n<dt>", stdout);
  demo_html(demo_text(&ctx, "session_role", "Role"));
  printf("</dt><dd id=\"role\" data-role=\"%s\">", rc == 2 ? "admin" : "user");
  demo_html(rc == 2 ? demo_text(&ctx, "session_role_admin", "Administrator")
                    : demo_text(&ctx, "session_role_user", "User"));
  fputs("</dd>\n<dt>", stdout);
  demo_html(demo_text(&ctx, "session_lang", "Language"));
  fputs("</dt><dd id=\"lang\" data-lang=\"", stdout);
  demo_html(lang);
  fputs("\">", stdout);
  demo_html(demo_text(&ctx, "lang_name", lang));
  fputs("</dd>\n</dl>\n", stdout);

  print_connections(&ctx);

  fputs("<nav>\n<a href=\"/upload.cgi\" id=\"upload-link\">", stdout);
  demo_html(demo_text(&ctx, "session_upload", "Upload files"));
  fputs(
      "</a>\n<form method=\"post\" action=\"/logout.cgi\"><button type=\"submit\" "
      "id=\"logout\">",
      stdout);
  demo_html(demo_text(&ctx, "logout", "Log out"));
  fputs("</button></form>\n</nav>\n", stdout);
  demo_page_end();
  VelkCgiFree(&ctx);
  return 0;
}
