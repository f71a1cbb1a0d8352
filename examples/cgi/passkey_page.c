/* Writes the passkey sections of the login, session and administrator's pages as markup with empty
   lists; no passkey is read here. Texts that the script shows later travel in data attributes,
   since it cannot call demo_text itself. Each section ends with the script's tag, and sending the
   page is left to the caller, as print_page in session.c does with demo_page_end. */
#define _POSIX_C_SOURCE 200809L
#include "passkey_page.h"

#include "demo.h"

/* A data attribute with a UI string. */
static void data_text(CgiContext *ctx, const char *attr, const char *key, const char *fallback) {
  /* attr goes into the markup as it is, so pass a literal: "failed" gives data-failed="...". */
  demo_printf(" data-%s=\"", attr);
  demo_html(demo_text(ctx, key, fallback));
  demo_puts("\"");
}

/* The tag has no defer or async, so it has to follow the section: the script runs as soon as it is
   parsed and finds only the elements above it. */
static void script(void) { demo_puts("<script src=\"/static/passkey.js\"></script>\n"); }

/* No data-token here: passkey.cgi serves signin-begin and signin before it calls
   demo_authorize_change. */
void demo_passkey_login(CgiContext *ctx, int otp_step) {
  /* Hidden until the script finds a browser that can use passkeys. */
  demo_puts("<section id=\"passkey-login\" hidden");
  data_text(ctx, "failed", "passkey_signin_failed", "Sign-in with a passkey failed.");
  demo_puts(">\n");
  if (otp_step) {
    demo_puts("<button type=\"button\" id=\"passkey-second\">");
    demo_html(demo_text(ctx, "passkey_instead_of_code", "Use a passkey instead of the code"));
  } else {
    demo_puts("<button type=\"button\" id=\"passkey-signin\">");
    demo_html(demo_text(ctx, "passkey_signin", "Sign in with a passkey"));
  }
  demo_puts("</button>\n<p id=\"passkey-status\" role=\"status\" hidden></p>\n</section>\n");
  script();
}

void demo_passkey_own(CgiContext *ctx) {
  demo_puts("<section id=\"passkeys\" data-token=\"");
  /* passkey.cgi wants this token for register, list, rename and remove. */
  demo_html(demo_token(ctx));
  demo_puts("\"");
  data_text(ctx, "added", "passkey_added", "The passkey was added.");
  data_text(ctx, "failed", "passkey_add_failed", "The passkey could not be added.");
  demo_puts(">\n<h2>");
  demo_html(demo_text(ctx, "passkey_title", "Passkeys"));
  demo_puts("</h2>\n<ul id=\"passkey-list\"");
  data_text(ctx, "rename", "passkey_rename", "Rename");
  data_text(ctx, "remove", "passkey_remove", "Remove");
  demo_puts("></ul>\n<label>");
  demo_html(demo_text(ctx, "passkey_name", "Name of the new passkey"));
  /* The name may stay empty: register_finish then passes NULL. */
  demo_puts(
      "<input id=\"passkey-new-name\" maxlength=\"64\"></label>\n"
      "<button type=\"button\" id=\"passkey-add\" hidden>");
  demo_html(demo_text(ctx, "passkey_add", "Add a passkey"));
  demo_puts("</button>\n<p id=\"passkey-status\" role=\"status\" hidden></p>\n</section>\n");
  script();
}

void demo_passkey_admin(CgiContext *ctx) {
  demo_puts("<section id=\"admin-passkeys\" data-token=\"");
  demo_html(demo_token(ctx));
  demo_puts("\">\n<h2>");
  demo_html(demo_text(ctx, "admin_passkeys", "Passkeys"));
  /* Only "Remove" gets a label here, so this table has no text for renaming. */
  demo_puts("</h2>\n<table id=\"admin-passkey-list\"");
  data_text(ctx, "remove", "passkey_remove", "Remove");
  demo_puts("><thead><tr><th>");
  demo_html(demo_text(ctx, "session_col_user", "User"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "passkey_col_name", "Passkey"));
  demo_puts(
      "</th><th></th></tr></thead><tbody></tbody></table>\n"
      "<p id=\"admin-passkey-status\" role=\"status\" hidden></p>\n</section>\n");
  script();
}
