/* session.cgi: the page of a signed-in user. It checks the session with
 * VelkCgiIsAuthorized, shows the user, the role, the language and UI strings,
 * and lists the current connections: an administrator sees everybody's, an
 * ordinary user only his own. A missing or expired session goes to the login
 * page. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkcgi_warm.h>

#include "demo.h"
#include "passkey_page.h"

/* Works in two passes over the list: the first counts the rows this user may see, the second
   writes them. Output only goes into the page in memory, so print_page can carry on after it in
   either outcome. An empty list gives a table with its header row and data-count 0. */
static void print_connections(CgiContext *ctx, const char *user, int admin) {
  char path[4096];
  ConnectionEntry *entries = NULL;
  /* Stays -1 when no path can be had, so that case ends in the same error paragraph as a list that
     cannot be read. */
  int n = -1;
  if (VelkCgiGetSessPath(ctx, path, (int)sizeof path) == 0)
    n = VELKCgiLoginUserCurrentLog(path, &entries);

  demo_puts("<h2>");
  demo_html(demo_text(ctx, "session_connections", "Current connections"));
  demo_puts("</h2>\n");
  /* Only this section is given up: the caller still adds the navigation and sends the page. */
  if (n < 0) {
    demo_puts("<p class=\"error\" id=\"connections-error\">");
    demo_html(demo_text(ctx, "session_connections_error",
                        "The connection list is not available right now."));
    demo_puts("</p>\n");
    return;
  }
  /* The count stands in the opening tag, ahead of the rows, so it is taken first. Its condition
     must match the filter of the row loop: with five entries, two of them the user's, he gets
     data-count 2 and an administrator gets 5. */
  int shown = 0;
  for (int i = 0; i < n; ++i)
    if (admin || strcmp(entries[i].user, user) == 0) ++shown;
  demo_printf("<table id=\"connections\" data-count=\"%d\">\n<tr><th>", shown);
  demo_html(demo_text(ctx, "session_col_user", "User"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "session_col_host", "Address"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "session_col_time", "Since"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "session_col_app", "Application"));
  demo_puts("</th></tr>\n");
  for (int i = 0; i < n; ++i) {
    /* Who else is signed in, and from where, is the administrator's
     * business only. */
    if (!admin && strcmp(entries[i].user, user) != 0) continue;
    char when[64];
    demo_format_local(entries[i].connTime, when, sizeof when);
    demo_puts("<tr class=\"connection\"><td>");
    demo_html(entries[i].user);
    demo_puts("</td><td>");
    demo_html(entries[i].host);
    demo_puts("</td><td>");
    demo_html(when);
    demo_puts("</td><td>");
    demo_html(entries[i].appName);
    demo_puts("</td></tr>\n");
  }
  demo_puts("</table>\n");
  free(entries); /* one block holds the entries and their texts */
}

static void print_page(CgiContext *ctx, const char *user, int rc) {
  const char *lang = VelkCgiGetLang(ctx);
  demo_page_begin(ctx, demo_text(ctx, "session_title", "Session"));
  demo_puts("<h1>");
  demo_html(demo_text(ctx, "app_title", "Demo NAS"));
  demo_puts("</h1>\n<dl>\n<dt>");
  demo_html(demo_text(ctx, "session_welcome", "Signed in as"));
  demo_puts("</dt><dd id=\"user\">");
  demo_html(user);
  demo_puts("</dd>\n<dt>");
  demo_html(demo_text(ctx, "session_role", "Role"));
  demo_printf("</dt><dd id=\"role\" data-role=\"%s\">", rc == 2 ? "admin" : "user");
  demo_html(rc == 2 ? demo_text(ctx, "session_role_admin", "Administrator")
                    : demo_text(ctx, "session_role_user", "User"));
  demo_puts("</dd>\n<dt>");
  demo_html(demo_text(ctx, "session_lang", "Language"));
  demo_puts("</dt><dd id=\"lang\" data-lang=\"");
  demo_html(lang);
  demo_puts("\">");
  demo_html(demo_text(ctx, "lang_name", lang));
  demo_puts("</dd>\n</dl>\n");

  print_connections(ctx, user, rc == 2);
  demo_passkey_own(ctx);

  demo_puts("<nav>\n<a href=\"/upload.cgi\" id=\"upload-link\">");
  demo_html(demo_text(ctx, "session_upload", "Upload files"));
  demo_puts("</a>\n");
  if (rc == 2) {
    demo_puts("<a href=\"/admin.cgi\" id=\"admin-link\">");
    demo_html(demo_text(ctx, "session_admin", "Administration"));
    demo_puts("</a>\n");
  }
  demo_puts("<form method=\"post\" action=\"/logout.cgi\">");
  demo_token_field(ctx);
  demo_puts("<button type=\"submit\" id=\"logout\">");
  demo_html(demo_text(ctx, "logout", "Log out"));
  demo_puts("</button></form>\n</nav>\n");
  demo_page_end(ctx, NULL);
}

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (demo_init(&ctx)) {
    VelkCgiLoadInCookies(&ctx);
    AuthRequest req;
    memset(&req, 0, sizeof req);
    req.flags = VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER;
    char user[256] = "";
    int rc = VelkCgiIsAuthorized(&ctx, user, (int)sizeof user, &req, 0);
    if (rc == 1 || rc == 2) {
      VelkCgiLoadText(&ctx, "common", "session", NULL);
      print_page(&ctx, user, rc);
    } else if (demo_store_failed(&ctx, 0)) {
      /* sent: the store cannot be read, which says nothing of the session */
    } else {
      /* -1 (timed out) and a session an administrator ended make the
       * login page say so. */
      demo_redirect_login(&ctx, rc);
    }
  }
  VelkCgiFree(&ctx);
  return 0;
}
