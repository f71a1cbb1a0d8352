/* index.cgi: the login page. GET shows the form; POST signs in through
 * VelkCgiLoginWithOTPAuth (PAM, the auto-block list, the one-time code) and
 * sends the browser to the session page with the new session cookie. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <velkcgi_warm.h>

#include "demo.h"

/* Administrators and ordinary local users may sign in here. */
#define LOGIN_FLAGS (VELKCGI_LOGIN_ADMIN | VELKCGI_LOGIN_LOCAL)

static void print_form(CgiContext *ctx, int code, const char *user, int ask_otp) {
  demo_page_begin(ctx, NULL, demo_text(ctx, "login_title", "Sign in"));
  fputs("<h1>", stdout);
  demo_html(demo_text(ctx, "app_title", "Demo NAS"));
  fputs("</h1>\n<h2>", stdout);
  demo_html(demo_text(ctx, "login_title", "Sign in"));
  fputs("</h2>\n", stdout);

  if (code < 0 && code >= -6) {
    char key[32];
    snprintf(key, sizeof key, "login_err_%d", -code);
    printf("<p class=\"error\" id=\"login-error\" data-code=\"%d\">", code);
    demo_html(demo_text(ctx, key, "Sign-in failed."));
    fputs("</p>\n", stdout);
  } else {
    /* The login redirect of the session page names why it sent us here. */
    const char *error = VelkCgiGetCGIParam(ctx, "error", "");
    const char *note = NULL;
    if (strcmp(error, "error_timeout") == 0)
      note = demo_text(ctx, "login_timeout", "Your session has expired.");
    else if (strcmp(VelkCgiGetCGIParam(ctx, "logout", ""), "1") == 0)
      note = demo_text(ctx, "login_logged_out", "You have been logged out.");
    if (note != NULL) {
      fputs("<p class=\"note\" id=\"login-note\">", stdout);
      demo_html(note);
      fputs("</p>\n", stdout);
    }
  }

  fputs("<form method=\"post\" action=\"/index.cgi\" id=\"login-form\">\n<label>", stdout);
  demo_html(demo_text(ctx, "login_user", "User name"));
  fputs("<input name=\"username\" id=\"username\" autocomplete=\"username\" required value=\"",
        stdout);
  demo_html(user);
  fputs("\"></label>\n<label>", stdout);
  demo_html(demo_text(ctx, "login_password", "Password"));
  fputs(
      "<input type=\"password\" name=\"passwd\" id=\"passwd\" "
      "autocomplete=\"current-password\" required></label>\n",
      stdout);
  /* The one-time code field appears once the account turned out to have one
   * (results -5 and -6); it is sent empty otherwise. */
  printf("<label id=\"otp-row\"%s>", ask_otp ? "" : " hidden");
  demo_html(demo_text(ctx, "login_otp", "One-time code"));
  fputs(
      "<input name=\"otp_code\" id=\"otp_code\" inputmode=\"numeric\" "
      "autocomplete=\"one-time-code\" maxlength=\"8\"><small>",
      stdout);
  demo_html(demo_text(ctx, "login_otp_hint", ""));
  fputs(
      "</small></label>\n<label class=\"check\"><input type=\"checkbox\" name=\"rememberme\" "
      "value=\"1\"> ",
      stdout);
  demo_html(demo_text(ctx, "login_remember", "Remember me"));
  fputs("</label>\n<button type=\"submit\" id=\"login-submit\">", stdout);
  demo_html(demo_text(ctx, "login_submit", "Sign in"));
  fputs("</button>\n</form>\n", stdout);
  demo_page_end();
}

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (!demo_init(&ctx)) {
    VelkCgiFree(&ctx);
    return 0;
  }
  VelkCgiLoadText(&ctx, "common", "login", NULL);

  const char *method = getenv("REQUEST_METHOD");
  if (method == NULL || strcasecmp(method, "POST") != 0) {
    print_form(&ctx, 0, "", 0);
    VelkCgiFree(&ctx);
    return 0;
  }

  /* The form arrives as application/x-www-form-urlencoded on standard input;
   * the first lookup reads and decodes it. */
  const char *user = VelkCgiGetCGIParam(&ctx, "username", "");
  const char *password = VelkCgiGetCGIParam(&ctx, "passwd", "");
  const char *otp = VelkCgiGetCGIParam(&ctx, "otp_code", "");
  int remember = strcmp(VelkCgiGetCGIParam(&ctx, "rememberme", "0"), "1") == 0;

  LoginInfo info;
  memset(&info, 0, sizeof info);
  info.user = user;
  info.password = password;
  info.service = DEMO_PAM_SERVICE;
  info.flags = LOGIN_FLAGS;
  info.remember = remember;

  char sid[128];
  int rc = VelkCgiLoginWithOTPAuth(&ctx, sid, (int)sizeof sid, &info, otp);
  if (rc == 1) {
    VelkCgiLoginWriteLog(1, user, NULL);
    demo_redirect(&ctx, "/session.cgi");
  } else {
    print_form(&ctx, rc, user, rc == -5 || rc == -6);
  }
  VelkCgiFree(&ctx);
  return 0;
}
