/* passkey.cgi: the passkeys of the demo, one JSON answer per request. Every
 * request is a POST of a form (application/x-www-form-urlencoded) that the
 * page's script (static/passkey.js) sends; the operation is named in the
 * address (?op=...):
 *
 *   signin-begin      the request options of a sign-in; with the field
 *                     username those of that user's passkeys, without it
 *                     none (the authenticator offers its discoverable ones)
 *   signin            credential (the browser's answer as JSON) signs in;
 *                     with username and passwd the passkey is the second
 *                     factor after the password, without them the sign-in
 *                     is without a password
 *   register-begin    the creation options for the signed-in user
 *   register-finish   credential (and name) keeps the new passkey
 *   list              the signed-in user's passkeys, or user's for an
 *                     administrator
 *   rename            id, name (and user)
 *   remove            id (and user)
 *   users             for an administrator: every account with its passkeys
 *
 * The sign-in operations need no session; the others are changes of a
 * signed-in user and carry the request token in the header X-VELK-TOKEN. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkcgi_warm.h>

#include "demo.h"

#define LOGIN_FLAGS (VELKCGI_LOGIN_ADMIN | VELKCGI_LOGIN_LOCAL)

static void send_json_text(CgiContext *ctx, const char *text) {
  demo_puts(text);
  demo_puts("\n");
  demo_send(ctx, NULL, "application/json");
}

/* The answer to a result of the management calls other than 1. */
static void send_passkey_error(CgiContext *ctx, int rc) {
  if (rc == VELKCGI_PASSKEY_REFUSED)
    demo_json_error(ctx, "403 Forbidden", "refused", rc);
  else if (rc == VELKCGI_PASSKEY_NOT_FOUND)
    demo_json_error(ctx, "404 Not Found", "no such passkey", rc);
  else
    demo_json_error(ctx, "500 Internal Server Error", "the passkeys are not available", rc);
}

/* The options a begin call made (rc, options: what it returned), or its
 * error; frees them. */
static void send_options(CgiContext *ctx, int rc, char *options) {
  if (rc == VELKCGI_PASSKEY_OK && options != NULL)
    send_json_text(ctx, options);
  else
    send_passkey_error(ctx, rc);
  free(options);
}

/* The reason of a failed sign-in, for the page and the event log. */
static const char *signin_failure(int rc) {
  switch (rc) {
    case -1:
      return "account expired";
    case -2:
      return "the passkey or password does not prove the user";
    case -3:
      return "account may not sign in here";
    case -5:
      return "a one-time code is needed";
    default:
      return "internal error";
  }
}

static void signin_begin(CgiContext *ctx) {
  if (demo_form_refused(ctx)) return;
  const char *user = VelkCgiGetCGIParam(ctx, "username", "");
  char *options = NULL;
  int rc = VelkCgiPasskeySignInBegin(ctx, user[0] != '\0' ? user : NULL, &options);
  send_options(ctx, rc, options);
}

static void signin(CgiContext *ctx) {
  /* The session gets a request token, as the login form's does. */
  const char *query = getenv("QUERY_STRING");
  if (query == NULL || strstr(query, "enable_velk_token=yes") == NULL)
    setenv("QUERY_STRING", "op=signin&enable_velk_token=yes", 1);
  if (demo_form_refused(ctx)) return;
  const char *user = VelkCgiGetCGIParam(ctx, "username", "");
  const char *passwd = VelkCgiGetCGIParam(ctx, "passwd", "");
  const char *credential = VelkCgiGetCGIParam(ctx, "credential", "");
  LoginInfo info;
  memset(&info, 0, sizeof info);
  info.user = user[0] != '\0' ? user : NULL;
  info.password = passwd[0] != '\0' ? passwd : NULL;
  info.service = DEMO_PAM_SERVICE;
  info.flags = LOGIN_FLAGS;
  info.remember = strcmp(VelkCgiGetCGIParam(ctx, "rememberme", "0"), "1") == 0;
  char sid[128];
  int rc = VelkCgiPasskeySignIn(ctx, sid, (int)sizeof sid, &info, credential);
  if (rc == 1) {
    demo_puts("{\"ok\":true,\"location\":\"/session.cgi\"}\n");
    demo_send(ctx, NULL, "application/json");
    return;
  }
  char detail[128];
  snprintf(detail, sizeof detail, "passkey sign-in failed: %s (%d)", signin_failure(rc), rc);
  VelkCgiLoginWriteLog(1, info.user != NULL ? info.user : "-", detail);
  demo_json_error(ctx, rc == -4 ? "500 Internal Server Error" : "401 Unauthorized",
                  signin_failure(rc), rc);
}

static void register_begin(CgiContext *ctx, const char *user) {
  char *options = NULL;
  int rc = VelkCgiPasskeyRegisterBegin(ctx, VelkCgiGetInCookies(ctx, "id", ""), user, &options);
  send_options(ctx, rc, options);
}

static void register_finish(CgiContext *ctx, const char *user) {
  const char *name = VelkCgiGetCGIParam(ctx, "name", "");
  int rc = VelkCgiPasskeyRegisterFinish(ctx, VelkCgiGetInCookies(ctx, "id", ""), user,
                                        VelkCgiGetCGIParam(ctx, "credential", ""),
                                        name[0] != '\0' ? name : NULL);
  if (rc != VELKCGI_PASSKEY_OK) {
    send_passkey_error(ctx, rc);
    return;
  }
  VelkCgiLoginWriteLog(1, user, "passkey added");
  demo_puts("{\"ok\":true}\n");
  demo_send(ctx, NULL, "application/json");
}

static void list(CgiContext *ctx, const char *caller, const char *user) {
  char *json = NULL;
  int rc = VelkCgiPasskeyList(caller, user, &json);
  if (rc != VELKCGI_PASSKEY_OK || json == NULL) {
    free(json);
    send_passkey_error(ctx, rc);
    return;
  }
  demo_puts("{\"ok\":true,\"user\":\"");
  demo_json(user);
  demo_puts("\",\"passkeys\":");
  demo_puts(json);
  demo_puts("}\n");
  free(json);
  demo_send(ctx, NULL, "application/json");
}

/* The accounts of the system's user list that people sign in with (user
 * ids from 1000 on, below the 65534 of "nobody"). */
static void users(CgiContext *ctx, const char *caller) {
  char path[4096];
  demo_fixed_path("/etc/passwd", path, sizeof path);
  FILE *f = fopen(path, "re");
  if (f == NULL) {
    demo_json_error(ctx, "500 Internal Server Error", "the user list cannot be read", 0);
    return;
  }
  demo_puts("{\"ok\":true,\"users\":[");
  char line[1024];
  int first = 1;
  while (fgets(line, sizeof line, f) != NULL) {
    char *colon = strchr(line, ':');
    if (colon == NULL) continue;
    *colon = '\0';
    char *uid_field = strchr(colon + 1, ':');
    if (uid_field == NULL) continue;
    long uid = strtol(uid_field + 1, NULL, 10);
    if (uid < 1000 || uid >= 65534) continue;
    char *json = NULL;
    if (VelkCgiPasskeyList(caller, line, &json) != VELKCGI_PASSKEY_OK || json == NULL) {
      free(json);
      continue;
    }
    demo_puts(first ? "{\"user\":\"" : ",{\"user\":\"");
    first = 0;
    demo_json(line);
    demo_puts("\",\"passkeys\":");
    demo_puts(json);
    demo_puts("}");
    free(json);
  }
  fclose(f);
  demo_puts("]}\n");
  demo_send(ctx, NULL, "application/json");
}

static void serve(CgiContext *ctx) {
  /* The cookies first: the sign-in reads its challenge's cookie "passkey_signin"
   * from what is loaded, and the session checks read "id". */
  VelkCgiLoadInCookies(ctx);
  const char *op = VelkCgiGetRequestParam(ctx, "op", "");
  if (!demo_is_post()) {
    VelkCgiSetHTTPHeader(ctx, "Allow", "POST");
    demo_json_error(ctx, "405 Method Not Allowed", "use POST", 0);
    return;
  }
  if (strcmp(op, "signin-begin") == 0) {
    signin_begin(ctx);
    return;
  }
  if (strcmp(op, "signin") == 0) {
    signin(ctx);
    return;
  }
  char user[256] = "";
  int rc = demo_authorize_change(ctx, user, (int)sizeof user, 1);
  if (rc == 0) return;
  if (demo_form_refused(ctx)) return;
  const char *target = VelkCgiGetCGIParam(ctx, "user", "");
  if (target[0] == '\0') target = user;
  if (strcmp(op, "register-begin") == 0) {
    register_begin(ctx, user);
  } else if (strcmp(op, "register-finish") == 0) {
    register_finish(ctx, user);
  } else if (strcmp(op, "list") == 0) {
    list(ctx, user, target);
  } else if (strcmp(op, "rename") == 0 || strcmp(op, "remove") == 0) {
    const char *id = VelkCgiGetCGIParam(ctx, "id", "");
    int renaming = strcmp(op, "rename") == 0;
    int r = renaming ? VelkCgiPasskeyRename(user, target, id, VelkCgiGetCGIParam(ctx, "name", ""))
                     : VelkCgiPasskeyRemove(user, target, id);
    if (r != VELKCGI_PASSKEY_OK) {
      send_passkey_error(ctx, r);
      return;
    }
    if (!renaming) {
      char detail[300];
      snprintf(detail, sizeof detail, "passkey removed by %s", user);
      VelkCgiLoginWriteLog(1, target, detail);
    }
    demo_puts("{\"ok\":true}\n");
    demo_send(ctx, NULL, "application/json");
  } else if (strcmp(op, "users") == 0) {
    if (rc != 2) {
      demo_json_error(ctx, "403 Forbidden", "only administrators", 0);
      return;
    }
    users(ctx, user);
  } else {
    demo_json_error(ctx, "400 Bad Request", "unknown operation", 0);
  }
}

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (demo_init(&ctx)) serve(&ctx);
  VelkCgiFree(&ctx);
  return 0;
}
