/* admin.cgi: the administrator's page.
 *
 *   GET   the current sessions (each with "End session"), the recent sign-in
 *         events of the system log and the addresses the auto-block holds
 *         (each with "Unblock")
 *   POST  action=page&page=N          the same page with the N-th page of
 *                                     the session list (50 a page)
 *         action=end&session=HANDLE   ends that session (VelkCgiLogoutEx,
 *                                     the removal by identifier), notes why
 *                                     for its next request and logs it
 *         action=unblock&address=IP   forgets the address's failed sign-ins
 *                                     ("velkautoblock --reset")
 *
 * Only administrators get the page; an ordinary user gets 403. Every POST
 * carries the session's request token. The page never shows a session
 * identifier, which would let its reader take over the session: a session
 * is named by a handle, a hash of its identifier, and the handle is looked
 * up again in the store when the form comes back. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkcgi_warm.h>

#include "demo.h"
#include "passkey_page.h"

#define MAX_EVENTS 20
#define MAX_ADDRESSES 64
#define EVENT_LOG "/var/log/velk/events.log"
#define AUTOBLOCK_ATTEMPTS "/usr/velk/etc/private/autoblock/attempts"
#define AUTOBLOCK_COMMAND "/usr/velk/bin/velkautoblock"

/* Sessions on one page of the list. */
#define SESSIONS_PER_PAGE 50

/* ---- the auto-block ---------------------------------------------------------------- */

/* Runs the stand-in's auto-block command with one option and an address,
 * without a shell; its exit status, or -1. */
static int autoblock(const char *option, const char *address) {
  char command[4096];
  demo_fixed_path(AUTOBLOCK_COMMAND, command, sizeof command);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    /* Standard output is the response: the command must not write into it. */
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) _exit(126);
    char *argv[] = {command, (char *)option, (char *)address, NULL};
    execv(command, argv);
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int is_address(const char *text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return text != NULL &&
         (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1);
}

typedef struct {
  char address[64];
  int failures;
} Address;

/* The addresses with failed sign-ins on record and their counts; only
 * those the auto-block denies now are kept. */
static int read_blocked(Address *out, int max) {
  char path[4096];
  demo_fixed_path(AUTOBLOCK_ATTEMPTS, path, sizeof path);
  FILE *f = fopen(path, "re");
  if (f == NULL) return 0;
  int n = 0;
  char line[512];
  while (fgets(line, sizeof line, f) != NULL) {
    char address[64];
    if (sscanf(line, "%63s", address) != 1 || !is_address(address)) continue;
    int i = 0;
    while (i < n && strcmp(out[i].address, address) != 0) ++i;
    if (i == n) {
      if (n == max) continue;
      snprintf(out[n].address, sizeof out[n].address, "%s", address);
      out[n++].failures = 0;
    }
    out[i].failures++;
  }
  fclose(f);
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (autoblock("--check", out[i].address) == 0) out[kept++] = out[i];
  return kept;
}

/* ---- the event log ----------------------------------------------------------------- */

typedef struct {
  time_t when;
  unsigned event;
  char user[128];
  char address[64];
  char detail[128];
} Event;

/* Undoes the log's escapes ("\\\\", "\\t", "\\n", "\\r") of one field in place. */
static void unescape(char *s) {
  char *out = s;
  for (; *s != '\0'; ++s) {
    if (*s == '\\' && s[1] != '\0') {
      ++s;
      *out++ = *s == 't' ? '\t' : *s == 'n' ? '\n' : *s == 'r' ? '\r' : *s;
    } else {
      *out++ = *s;
    }
  }
  *out = '\0';
}

/* The last max sign-in events of the system log, oldest first. */
static int read_events(Event *out, int max) {
  char path[4096];
  demo_fixed_path(EVENT_LOG, path, sizeof path);
  FILE *f = fopen(path, "re");
  if (f == NULL) return 0;
  int n = 0, next = 0;
  char *line = NULL;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    char *field[8];
    int count = 0;
    for (char *p = line; count < 8; ++count) {
      field[count] = p;
      p = strchr(p, '\t');
      if (p == NULL) {
        ++count;
        break;
      }
      *p++ = '\0';
    }
    if (count != 8) continue;
    unsigned event = (unsigned)strtoul(field[3], NULL, 16);
    if ((event & 0xffffff00u) != 0x11800100u) continue; /* not a sign-in */
    Event *e = &out[next];
    next = (next + 1) % max;
    if (n < max) ++n;
    for (int i = 4; i < 8; ++i) unescape(field[i]);
    e->when = (time_t)strtoll(field[0], NULL, 10);
    e->event = event;
    snprintf(e->user, sizeof e->user, "%s", field[4]);
    /* 0x11800101: detail, address; 0x11800102: address; 0x11800103: none. */
    snprintf(e->address, sizeof e->address, "%s",
             event == 0x11800101u   ? field[6]
             : event == 0x11800102u ? field[5]
                                    : "");
    snprintf(e->detail, sizeof e->detail, "%s", event == 0x11800101u ? field[5] : "");
  }
  free(line);
  fclose(f);
  if (n == max && next != 0) {
    /* Turn the ring so that the oldest comes first. */
    Event *copy = malloc(sizeof *copy * (size_t)max);
    if (copy != NULL) {
      for (int i = 0; i < max; ++i) copy[i] = out[(next + i) % max];
      memcpy(out, copy, sizeof *copy * (size_t)max);
      free(copy);
    }
  }
  return n;
}

/* ---- the page ----------------------------------------------------------------------- */

static void print_hidden_token_form(CgiContext *ctx) {
  demo_puts("<form method=\"post\" action=\"/admin.cgi\">");
  demo_token_field(ctx);
}

/* A button that shows another page of the session list (a POST with the
 * token: the list is the administrator's, and a page number in the address
 * would need the token there). */
static void print_page_button(CgiContext *ctx, int page, const char *id, const char *label) {
  print_hidden_token_form(ctx);
  demo_printf(
      "<input type=\"hidden\" name=\"action\" value=\"page\">"
      "<input type=\"hidden\" name=\"page\" value=\"%d\">"
      "<button type=\"submit\" id=\"%s\">",
      page, id);
  demo_html(label);
  demo_puts("</button></form>");
}

/* The sessions of the store, SESSIONS_PER_PAGE at a time (page counts from
 * 1), this session first. */
static void print_sessions(CgiContext *ctx, int page) {
  DemoSession *sessions = NULL;
  int n = demo_read_sessions(ctx, &sessions);
  const char *own = VelkCgiGetInCookies(ctx, "id", "");
  demo_puts("<h2>");
  demo_html(demo_text(ctx, "admin_connections", "Current connections"));
  demo_puts("</h2>\n");
  if (n < 0) {
    demo_puts("<p class=\"error\">");
    demo_html(demo_text(ctx, "session_connections_error",
                        "The connection list is not available right now."));
    demo_puts("</p>\n");
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (strcmp(sessions[i].id, own) == 0) {
      DemoSession mine = sessions[i];
      memmove(&sessions[1], &sessions[0], sizeof *sessions * (size_t)i);
      sessions[0] = mine;
      break;
    }
  }
  int pages = n == 0 ? 1 : (n + SESSIONS_PER_PAGE - 1) / SESSIONS_PER_PAGE;
  if (page < 1) page = 1;
  if (page > pages) page = pages;
  int first = (page - 1) * SESSIONS_PER_PAGE;
  int last = first + SESSIONS_PER_PAGE < n ? first + SESSIONS_PER_PAGE : n;
  demo_printf(
      "<table id=\"sessions\" data-count=\"%d\" data-page=\"%d\" data-pages=\"%d\">\n"
      "<tr><th>",
      n, page, pages);
  demo_html(demo_text(ctx, "admin_col_user", "User"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "admin_col_host", "Address"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "admin_col_active", "Last active"));
  demo_puts("</th><th></th></tr>\n");
  for (int i = first; i < last; ++i) {
    char when[64] = "";
    if (sessions[i].active != 0) demo_format_time(sessions[i].active, when, sizeof when);
    int mine = strcmp(sessions[i].id, own) == 0;
    demo_printf("<tr class=\"session%s\" data-handle=\"%s\" data-user=\"", mine ? " own" : "",
                sessions[i].handle);
    demo_html(sessions[i].user);
    demo_puts("\"><td>");
    demo_html(sessions[i].user);
    if (mine) {
      demo_puts(" <small>(");
      demo_html(demo_text(ctx, "admin_this", "this session"));
      demo_puts(")</small>");
    }
    demo_puts("</td><td>");
    demo_html(sessions[i].host);
    demo_puts("</td><td>");
    demo_html(when);
    demo_puts("</td><td>");
    print_hidden_token_form(ctx);
    demo_printf(
        "<input type=\"hidden\" name=\"action\" value=\"end\">"
        "<input type=\"hidden\" name=\"session\" value=\"%s\">"
        "<button type=\"submit\" class=\"end\">",
        sessions[i].handle);
    demo_html(demo_text(ctx, "admin_end", "End session"));
    demo_puts("</button></form></td></tr>\n");
  }
  demo_puts("</table>\n");
  free(sessions);
  if (pages > 1) {
    demo_printf("<nav class=\"pages\" id=\"session-pages\"><span>%d&ndash;%d / %d</span> ",
                first + 1, last, n);
    if (page > 1)
      print_page_button(ctx, page - 1, "sessions-previous",
                        demo_text(ctx, "admin_previous", "Previous"));
    if (page < pages)
      print_page_button(ctx, page + 1, "sessions-next", demo_text(ctx, "admin_next", "Next"));
    demo_puts("</nav>\n");
  }
}

static void print_events(CgiContext *ctx) {
  static Event events[MAX_EVENTS];
  int n = read_events(events, MAX_EVENTS);
  demo_puts("<h2>");
  demo_html(demo_text(ctx, "admin_events", "Recent sign-in events"));
  demo_printf("</h2>\n<table id=\"events\" data-count=\"%d\">\n<tr><th>", n);
  demo_html(demo_text(ctx, "admin_col_time", "Time"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "admin_col_user", "User"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "admin_col_host", "Address"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "admin_col_event", "Event"));
  demo_puts("</th></tr>\n");
  for (int i = n - 1; i >= 0; --i) { /* the newest first */
    char when[64];
    demo_format_time(events[i].when, when, sizeof when);
    /* The login page writes failures as "sign-in failed: ..."; sign-outs
     * and ended sessions carry their own detail. */
    const char *detail = events[i].detail;
    const char *kind = detail[0] == '\0'                            ? "signin"
                       : strncmp(detail, "sign-in failed", 14) == 0 ? "failed"
                       : strcmp(detail, "signed out") == 0          ? "signout"
                                                                    : "ended";
    int failed = strcmp(kind, "failed") == 0;
    demo_printf("<tr class=\"event%s\" data-kind=\"%s\"><td>", failed ? " failed" : "", kind);
    demo_html(when);
    demo_puts("</td><td>");
    demo_html(events[i].user);
    demo_puts("</td><td>");
    demo_html(events[i].address);
    demo_puts("</td><td>");
    demo_html(detail[0] != '\0' ? detail : demo_text(ctx, "admin_event_ok", "signed in"));
    demo_puts("</td></tr>\n");
  }
  if (n == 0) {
    demo_puts("<tr><td colspan=\"4\">");
    demo_html(demo_text(ctx, "admin_no_events", "No sign-in events yet."));
    demo_puts("</td></tr>\n");
  }
  demo_puts("</table>\n");
}

static void print_blocked(CgiContext *ctx) {
  static Address blocked[MAX_ADDRESSES];
  int n = read_blocked(blocked, MAX_ADDRESSES);
  demo_puts("<h2>");
  demo_html(demo_text(ctx, "admin_blocked", "Blocked addresses"));
  demo_printf("</h2>\n<table id=\"blocked\" data-count=\"%d\">\n<tr><th>", n);
  demo_html(demo_text(ctx, "admin_col_host", "Address"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "admin_col_failures", "Failed sign-ins"));
  demo_puts("</th><th></th></tr>\n");
  for (int i = 0; i < n; ++i) {
    demo_puts("<tr class=\"blocked\" data-address=\"");
    demo_html(blocked[i].address);
    demo_puts("\"><td>");
    demo_html(blocked[i].address);
    demo_printf("</td><td>%d</td><td>", blocked[i].failures);
    print_hidden_token_form(ctx);
    demo_puts(
        "<input type=\"hidden\" name=\"action\" value=\"unblock\">"
        "<input type=\"hidden\" name=\"address\" value=\"");
    demo_html(blocked[i].address);
    demo_puts("\"><button type=\"submit\" class=\"unblock\">");
    demo_html(demo_text(ctx, "admin_unblock", "Unblock"));
    demo_puts("</button></form></td></tr>\n");
  }
  if (n == 0) {
    demo_puts("<tr><td colspan=\"3\">");
    demo_html(demo_text(ctx, "admin_no_blocked", "No address is blocked."));
    demo_puts("</td></tr>\n");
  }
  demo_puts("</table>\n");
}

static void print_page(CgiContext *ctx, int page) {
  demo_page_begin(ctx, demo_text(ctx, "admin_title", "Administration"));
  demo_puts("<h1>");
  demo_html(demo_text(ctx, "admin_title", "Administration"));
  demo_puts("</h1>\n");
  /* What the last action did (the redirect after it names it). */
  const char *done = VelkCgiGetRequestParam(ctx, "done", "");
  const char *note = strcmp(done, "ended") == 0
                         ? demo_text(ctx, "admin_ended", "The session was ended.")
                     : strcmp(done, "unblocked") == 0
                         ? demo_text(ctx, "admin_unblocked", "The address was unblocked.")
                         : NULL;
  if (note != NULL) {
    demo_puts("<p class=\"note\" id=\"admin-note\" role=\"status\">");
    demo_html(note);
    demo_puts("</p>\n");
  }
  print_sessions(ctx, page);
  print_events(ctx);
  print_blocked(ctx);
  demo_passkey_admin(ctx);
  demo_puts("<nav><a href=\"/session.cgi\">");
  demo_html(demo_text(ctx, "back_session", "Back to the session page"));
  demo_puts("</a></nav>\n");
  demo_page_end(ctx, NULL);
}

/* ---- actions ------------------------------------------------------------------------ */

static void end_session(CgiContext *ctx, const char *admin, const char *handle) {
  DemoSession *sessions = NULL;
  int n = demo_read_sessions(ctx, &sessions);
  const DemoSession *found = NULL;
  for (int i = 0; i < n && found == NULL; ++i)
    if (strcmp(sessions[i].handle, handle) == 0) found = &sessions[i];
  /* A session that is gone already is what was asked for. */
  char name[1024] = "";
  if (found != NULL) {
    if (VelkCgiLogoutEx(ctx, found->id, name) != 1) {
      free(sessions);
      demo_fail(
          ctx, "503 Service Unavailable",
          demo_text(ctx, "admin_end_failed", "The session could not be ended. Try again later."));
      return;
    }
    /* Its next request learns why, and the event log keeps who did it. */
    demo_note_ended(ctx, found->id, "ended");
    char detail[200];
    snprintf(detail, sizeof detail, "session ended by %s (it came from %s)", admin, found->host);
    VelkCgiLoginWriteLog(1, found->user, detail);
  }
  free(sessions);
  demo_redirect(ctx, "/admin.cgi?done=ended");
}

static void unblock(CgiContext *ctx, const char *address) {
  if (!is_address(address)) {
    demo_fail(ctx, "400 Bad Request", "Not an address.");
    return;
  }
  if (autoblock("--reset", address) != 0) {
    demo_fail(ctx, "503 Service Unavailable",
              demo_text(ctx, "admin_unblock_failed", "The address could not be unblocked."));
    return;
  }
  demo_redirect(ctx, "/admin.cgi?done=unblocked");
}

static void serve(CgiContext *ctx) {
  VelkCgiLoadInCookies(ctx);
  VelkCgiLoadText(ctx, "common", "session", "admin", NULL);
  char user[256] = "";
  int rc;
  if (demo_is_post()) {
    rc = demo_authorize_change(ctx, user, (int)sizeof user, 0);
    if (rc == 0) return;
  } else {
    rc = demo_authorize_view(ctx, user, (int)sizeof user, 0);
    if (rc == 0) return;
  }
  if (rc != 2) {
    demo_fail(ctx, "403 Forbidden",
              demo_text(ctx, "admin_forbidden", "Only administrators may open this page."));
    return;
  }
  if (!demo_is_post()) {
    print_page(ctx, 1);
    return;
  }
  if (demo_form_refused(ctx)) return;
  const char *action = VelkCgiGetCGIParam(ctx, "action", "");
  if (strcmp(action, "page") == 0)
    print_page(ctx, atoi(VelkCgiGetCGIParam(ctx, "page", "1")));
  else if (strcmp(action, "end") == 0)
    end_session(ctx, user, VelkCgiGetCGIParam(ctx, "session", ""));
  else if (strcmp(action, "unblock") == 0)
    unblock(ctx, VelkCgiGetCGIParam(ctx, "address", ""));
  else
    demo_fail(ctx, "400 Bad Request", "Unknown action.");
}

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  CgiContext ctx;
  if (demo_init(&ctx)) serve(&ctx);
  VelkCgiFree(&ctx);
  return 0;
}
