/* index.cgi: the login page. GET shows the form; POST signs in through
 * VelkCgiLoginWithOTPAuth (PAM, the auto-block list, the one-time code) and
 * sends the browser to the session page with the new session cookie.
 *
 * The form asks for a request token (enable_velk_token=yes in its address,
 * where the library looks for it): every later request that changes
 * something must present it, so that another site cannot send the forms of
 * the demo in the user's name. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkcgi_warm.h>

#include "demo.h"
#include "passkey_page.h"

/* Administrators and ordinary local users may sign in here. */
#define LOGIN_FLAGS (VELKCGI_LOGIN_ADMIN | VELKCGI_LOGIN_LOCAL)

/* What the form shows above its fields. */
typedef struct {
  int code;           /* the login result, 0 for none */
  const char *user;   /* the name typed */
  const char *passwd; /* the password typed, kept for the one-time-code step */
  int blocked;        /* for -3: the address is on the auto-block list */
} FormState;

static void print_message(CgiContext *ctx, const FormState *st) {
  if (st->code == -5) {
    /* Not an error: the second step of the sign-in. */
    demo_puts("<p class=\"note\" id=\"login-note\" data-code=\"-5\">");
    demo_html(demo_text(ctx, "login_err_5", "Enter the one-time code of your authenticator app."));
    demo_puts("</p>\n");
    return;
  }
  if (st->code < 0 && st->code >= -6) {
    char key[32];
    if (st->code == -3)
      snprintf(key, sizeof key, "login_err_3_%s", st->blocked ? "blocked" : "denied");
    else
      snprintf(key, sizeof key, "login_err_%d", -st->code);
    demo_printf(
        "<p class=\"error\" id=\"login-error\" data-code=\"%d\"%s>", st->code,
        st->code == -3 ? (st->blocked ? " data-why=\"blocked\"" : " data-why=\"denied\"") : "");
    demo_html(demo_text(ctx, key, "Sign-in failed."));
    demo_puts("</p>\n");
    return;
  }
  /* The login redirect of the session page names why it sent us here. */
  const char *error = VelkCgiGetCGIParam(ctx, "error", "");
  const char *note = NULL;
  if (strcmp(error, "error_timeout") == 0)
    note = demo_text(ctx, "login_timeout", "Your session has expired.");
  else if (strcmp(error, "error_ended") == 0)
    note = demo_text(ctx, "login_ended", "An administrator ended your session.");
  else if (strcmp(error, "error_limit") == 0)
    note = demo_text(ctx, "login_limit",
                     "Your session was ended: you signed in more often than allowed.");
  else if (strcmp(VelkCgiGetCGIParam(ctx, "logout", ""), "1") == 0)
    note = demo_text(ctx, "login_logged_out", "You have been logged out.");
  if (note != NULL) {
    demo_puts("<p class=\"note\" id=\"login-note\">");
    demo_html(note);
    demo_puts("</p>\n");
  }
}

static void print_form(CgiContext *ctx, const FormState *st) {
  int ask_otp = st->code == -5 || st->code == -6;
  demo_page_begin(ctx, demo_text(ctx, "login_title", "Sign in"));
  demo_puts("<h1>");
  demo_html(demo_text(ctx, "app_title", "Demo NAS"));
  demo_puts("</h1>\n<h2>");
  demo_html(demo_text(ctx, "login_title", "Sign in"));
  demo_puts("</h2>\n");
  print_message(ctx, st);

  demo_puts(
      "<form method=\"post\" action=\"/index.cgi?enable_velk_token=yes\" id=\"login-form\">\n"
      "<label>");
  demo_html(demo_text(ctx, "login_user", "User name"));
  demo_puts("<input name=\"username\" id=\"username\" autocomplete=\"username\" required value=\"");
  demo_html(st->user);
  demo_puts("\"></label>\n<label>");
  demo_html(demo_text(ctx, "login_password", "Password"));
  demo_puts(
      "<input type=\"password\" name=\"passwd\" id=\"passwd\" "
      "autocomplete=\"current-password\" required value=\"");
  /* Only on the one-time-code step: the password was right, and the user
   * should not have to type it again (the page is never cached). */
  if (ask_otp) demo_html(st->passwd);
  demo_puts("\"></label>\n");
  /* The one-time code field appears once the account turned out to have one
   * (results -5 and -6); it is sent empty otherwise. The note above it
   * says what to do, so its hint is only for the first sight of it. */
  demo_printf("<label id=\"otp-row\"%s>", ask_otp ? "" : " hidden");
  demo_html(demo_text(ctx, "login_otp", "One-time code"));
  demo_printf(
      "<input name=\"otp_code\" id=\"otp_code\" inputmode=\"numeric\" "
      "autocomplete=\"one-time-code\" maxlength=\"8\"%s>",
      ask_otp ? " autofocus" : "");
  if (st->code != -5) {
    demo_puts("<small>");
    demo_html(demo_text(ctx, "login_otp_hint", ""));
    demo_puts("</small>");
  }
  demo_puts(
      "</label>\n<label class=\"check\"><input type=\"checkbox\" name=\"rememberme\" "
      "value=\"1\"> ");
  demo_html(demo_text(ctx, "login_remember", "Remember me"));
  demo_puts("</label>\n<button type=\"submit\" id=\"login-submit\">");
  demo_html(demo_text(ctx, "login_submit", "Sign in"));
  demo_puts("</button>\n</form>\n");
  demo_passkey_login(ctx, st->code == -5 || st->code == -6);
  demo_page_end(ctx, NULL);
}

/* For a refusal (-3): is it the address? The library answers -3 for a
 * blocked address and for an account that may not sign in here. */
static int address_blocked(void) {
  char ip[64];
  return VelkCgiGetRemoteIP(ip, (int)sizeof ip) == 0 && VelkCgiIsDeniedIP(ip) == 1;
}

/* Every session of the demo has a request token: the library makes one when
 * the login's address asks for it, as the form's does. A client that posts
 * elsewhere gets one all the same, so that it can log out again. */
static void ask_for_token(void) {
  const char *query = getenv("QUERY_STRING");
  if (query == NULL || strstr(query, "enable_velk_token=yes") == NULL)
    setenv("QUERY_STRING", "enable_velk_token=yes", 1);
}

/* The reason of a failed sign-in as the event log says it. */
static const char *failure_reason(const FormState *st) {
  switch (st->code) {
    case -1:
      return "account expired";
    case -2:
      return "wrong user name or password";
    case -3:
      return st->blocked ? "address blocked" : "account may not sign in here";
    case -6:
      return "wrong one-time code";
    default:
      return "internal error";
  }
}

/* At most "demo_sessions_per_user" sessions per user (0 or unset: no
 * limit): after a sign-in, the user's least recently active sessions
 * beyond it end, never the new one. Each learns why on its next request,
 * and the event log says so. */
static int by_activity(const void *a, const void *b) {
  const DemoSession *x = a, *y = b;
  if (x->active != y->active) return x->active < y->active ? -1 : 1;
  return (x->order > y->order) - (x->order < y->order);
}

static void limit_sessions(CgiContext *ctx, const char *user, const char *sid) {
  int max = atoi(VelkCgiGetInfo(ctx, "demo_sessions_per_user", "0"));
  if (max <= 0) return;
  DemoSession *all = NULL;
  int n = demo_read_sessions(ctx, &all);
  int own = 0;
  for (int i = 0; i < n; ++i)
    if (strcmp(all[i].user, user) == 0 && strcmp(all[i].id, sid) != 0) all[own++] = all[i];
  if (own >= max) {
    /* Oldest activity first; the store's order (sign-in order) among equals. */
    qsort(all, (size_t)own, sizeof *all, by_activity);
    char detail[96];
    snprintf(detail, sizeof detail, "session ended: more than %d sessions", max);
    for (int i = 0; i < own - (max - 1); ++i) {
      char name[1024] = "";
      if (VelkCgiLogoutEx(ctx, all[i].id, name) != 1) continue;
      demo_note_ended(ctx, all[i].id, "limit");
      VelkCgiLoginWriteLog(1, user, detail);
    }
  }
  free(all);
}

static void sign_in(CgiContext *ctx) {
  ask_for_token();
  if (demo_form_refused(ctx)) return;
  /* The form arrives as application/x-www-form-urlencoded on standard input;
   * the first lookup reads and decodes it. */
  FormState st;
  memset(&st, 0, sizeof st);
  st.user = VelkCgiGetCGIParam(ctx, "username", "");
  st.passwd = VelkCgiGetCGIParam(ctx, "passwd", "");
  const char *otp = VelkCgiGetCGIParam(ctx, "otp_code", "");
  int remember = strcmp(VelkCgiGetCGIParam(ctx, "rememberme", "0"), "1") == 0;

  LoginInfo info;
  memset(&info, 0, sizeof info);
  info.user = st.user;
  info.password = st.passwd;
  info.service = DEMO_PAM_SERVICE;
  info.flags = LOGIN_FLAGS;
  info.remember = remember;

  char sid[128];
  st.code = VelkCgiLoginWithOTPAuth(ctx, sid, (int)sizeof sid, &info, otp);
  if (st.code == 1) {
    VelkCgiLoginWriteLog(1, st.user, NULL);
    limit_sessions(ctx, st.user, sid);
    demo_redirect(ctx, "/session.cgi");
    return;
  }
  if (st.code == -3) st.blocked = address_blocked();
  /* Failed sign-ins go to the same event log as the successful ones, with
   * the reason, so that an administrator sees them (admin.cgi). */
  if (st.code != -5 && st.user[0] != '\0') {
    char detail[96];
    snprintf(detail, sizeof detail, "sign-in failed: %s (%d)", failure_reason(&st), st.code);
    VelkCgiLoginWriteLog(1, st.user, detail);
  }
  print_form(ctx, &st);
}

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (demo_init(&ctx)) {
    VelkCgiLoadText(&ctx, "common", "login", NULL);
    if (demo_is_post()) {
      sign_in(&ctx);
    } else {
      FormState st;
      memset(&st, 0, sizeof st);
      st.user = "";
      print_form(&ctx, &st);
    }
  }
  VelkCgiFree(&ctx);
  return 0;
}
