/* store_load: how long a login waits for the session store beside readers.
 *
 *   store_load loaders N LOGINS   N processes load session pages (the
 *                                 authorization check) in a loop while one
 *                                 client logs in and out LOGINS times
 *   store_load mix LOGINS         the 16-client mix: 10 page loaders, 2
 *                                 uploaders, 2 connection lists, 1 client
 *                                 that logs in and out without pause, and
 *                                 the measured client
 *   store_load mix64 LOGINS       the same at 64 clients: 44 page loaders,
 *                                 8 uploaders, 8 connection lists, 3 that
 *                                 log in and out, and the measured client
 *
 * Every process works in a temporary root of its own ($VELKCGI_ROOT, test
 * builds), removed at the end; each page load and each upload is a process
 * of its own, as a CGI request is. An upload is the check, then a 64 KiB
 * multipart body read from standard input and stored with its fsync
 * (VelkCgiLoadUploadParams and VelkCgiLoadUploadFile). Prints the login's
 * p50/p90/p99/max in milliseconds and how many pages and uploads the others
 * completed meanwhile. Bounded: LOGINS logins, then every process is
 * stopped. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <velkcgi.h>

struct board {
  volatile int stop;
  volatile long pages;
  volatile long uploads;
};

/* The multipart body every upload sends: one file part of 64 KiB. */
static char body_path[4096];
#define BOUNDARY "velkbenchStoreLoad7f3a"

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void put(const char *root, const char *path, const char *text, mode_t mode) {
  char p[4096];
  snprintf(p, sizeof p, "%s%s", root, path);
  FILE *f = fopen(p, "w");
  if (f == NULL) {
    perror(p);
    exit(2);
  }
  fputs(text, f);
  fclose(f);
  chmod(p, mode);
}

static int start(CgiContext *ctx) {
  memset(ctx, 0, sizeof *ctx);
  return VelkCgiInitEx(ctx, 15, 0, "current.users", "/bench") == 1;
}

static int login(char *sid, int size) {
  CgiContext ctx;
  if (!start(&ctx)) return 0;
  LoginInfo info;
  memset(&info, 0, sizeof info);
  info.user = "admin";
  int rc = VelkCgiLoginNoAuth(&ctx, sid, size, &info);
  VelkCgiFree(&ctx);
  return rc == 1;
}

static void logout(const char *sid) {
  CgiContext ctx;
  char user[1024];
  if (!start(&ctx)) return;
  VelkCgiLogoutEx(&ctx, sid, user);
  VelkCgiFree(&ctx);
}

static void make_body(const char *root) {
  snprintf(body_path, sizeof body_path, "%s/body", root);
  FILE *f = fopen(body_path, "w");
  if (f == NULL) {
    perror(body_path);
    exit(2);
  }
  fprintf(f, "--" BOUNDARY
             "\r\nContent-Disposition: form-data; name=\"file\"; "
             "filename=\"up.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  for (int i = 0; i < 65536; ++i) fputc("abcdefghijklmnop"[i % 16], f);
  fprintf(f, "\r\n--" BOUNDARY "--\r\n");
  fclose(f);
}

/* An upload request: the body on standard input as a web server gives it. */
static int upload(CgiContext *ctx, const char *root, const char *sid) {
  AuthRequest req = {VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER, 0};
  char user[256], boundary[256], name[64], client[512], target[4096];
  if (VelkCgiIsAuthorizedEx(ctx, sid, user, (int)sizeof user, &req, NULL) <= 0) return 0;
  UploadStatus status;
  memset(&status, 0, sizeof status);
  if (VelkCgiLoadUploadParams(ctx, NULL, &status, boundary, (int)sizeof boundary, name,
                              (int)sizeof name, client, (int)sizeof client) != 1)
    return 0;
  snprintf(target, sizeof target, "%s/up/%d.bin", root, (int)getpid());
  int ok = VelkCgiLoadUploadFile(ctx, target, NULL, &status, boundary, name, client) == 1;
  unlink(target);
  return ok;
}

/* One request: kind 0 a session page's check, 1 a connection list, 3 an
 * upload. */
static int page_load(int kind, const char *root, const char *sid) {
  CgiContext ctx;
  int ok = 0;
  if (kind == 3) {
    struct stat st;
    int fd = open(body_path, O_RDONLY);
    if (fd < 0 || fstat(fd, &st) != 0 || dup2(fd, 0) != 0) return 0;
    close(fd);
    char length[32];
    snprintf(length, sizeof length, "%lld", (long long)st.st_size);
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_TYPE", "multipart/form-data; boundary=" BOUNDARY, 1);
    setenv("CONTENT_LENGTH", length, 1);
  }
  if (!start(&ctx)) return 0;
  if (kind == 3) {
    ok = upload(&ctx, root, sid);
  } else if (kind == 0) {
    AuthRequest req = {VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER, 0};
    char user[256];
    ok = VelkCgiIsAuthorizedEx(&ctx, sid, user, (int)sizeof user, &req, NULL) > 0;
  } else {
    char path[4096];
    ConnectionEntry *e = NULL;
    ok = VelkCgiGetSessPath(&ctx, path, (int)sizeof path) == 0 &&
         VELKCgiLoginUserCurrentLog(path, &e) >= 0;
    free(e);
  }
  VelkCgiFree(&ctx);
  return ok;
}

/* kind 0: session pages, 1: connection lists, 2: logins and logouts, 3:
 * uploads */
static pid_t client(struct board *b, int kind, const char *root) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  char sid[128] = "";
  if ((kind == 0 || kind == 3) && !login(sid, (int)sizeof sid)) _exit(3);
  while (!b->stop) {
    if (kind == 2) {
      if (login(sid, (int)sizeof sid)) logout(sid);
      continue;
    }
    /* Each page is a process of its own, as the web server starts a CGI
     * program per request. */
    pid_t page = fork();
    if (page == 0) _exit(page_load(kind, root, sid) ? 0 : 1);
    int status = 0;
    if (page > 0 && waitpid(page, &status, 0) == page && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0)
      __sync_fetch_and_add(kind == 3 ? &b->uploads : &b->pages, 1);
  }
  _exit(0);
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  int loaders = 0, lists = 0, churn = 0, uploaders = 0, logins = 0;
  if (argc == 4 && strcmp(argv[1], "loaders") == 0) {
    loaders = atoi(argv[2]);
    logins = atoi(argv[3]);
  } else if (argc == 3 && strcmp(argv[1], "mix") == 0) {
    loaders = 10;
    uploaders = 2;
    lists = 2;
    churn = 1;
    logins = atoi(argv[2]);
  } else if (argc == 3 && strcmp(argv[1], "mix64") == 0) {
    loaders = 44;
    uploaders = 8;
    lists = 8;
    churn = 3;
    logins = atoi(argv[2]);
  }
  if (logins < 1 || loaders < 0 || loaders > 256) {
    fprintf(stderr, "usage: store_load loaders N LOGINS | store_load mix|mix64 LOGINS\n");
    return 2;
  }
  char root[] = "/tmp/velkstore.XXXXXX";
  if (mkdtemp(root) == NULL) return 2;
  setenv("VELKCGI_ROOT", root, 1);
  setenv("REMOTE_ADDR", "127.0.0.1", 1);
  setenv("REQUEST_METHOD", "GET", 1);
  char cmd[8192];
  snprintf(cmd, sizeof cmd,
           "mkdir -p %s/etc %s/etc.defaults %s/tmp %s/usr/velk/etc %s/up && "
           "mkdir -m 0700 -p %s/usr/velk/etc/private/session",
           root, root, root, root, root, root);
  if (system(cmd) != 0) return 2;
  put(root, "/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n", 0644);
  put(root, "/etc/group", "users:x:100:\nadministrators:x:101:admin\n", 0644);
  put(root, "/etc/shadow", "root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n", 0600);
  put(root, "/usr/velk/etc/device.conf", "serial=\"SN0042\"\n", 0644);
  make_body(root);

  struct board *b =
      mmap(NULL, sizeof *b, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (b == MAP_FAILED) return 2;
  pid_t kids[300];
  int n = 0;
  for (int i = 0; i < loaders; ++i) kids[n++] = client(b, 0, root);
  for (int i = 0; i < uploaders; ++i) kids[n++] = client(b, 3, root);
  for (int i = 0; i < lists; ++i) kids[n++] = client(b, 1, root);
  for (int i = 0; i < churn; ++i) kids[n++] = client(b, 2, root);
  /* The loaders run before the first login is timed. */
  while (loaders > 0 && b->pages < 20L * loaders) usleep(1000);

  double *ms = calloc((size_t)logins, sizeof *ms);
  int failed = 0;
  const long pages0 = b->pages, uploads0 = b->uploads;
  const double t0 = now_ms();
  for (int i = 0; i < logins; ++i) {
    char sid[128] = "";
    double t = now_ms();
    if (!login(sid, (int)sizeof sid)) ++failed;
    ms[i] = now_ms() - t;
    logout(sid);
  }
  const double span = now_ms() - t0;
  const long pages = b->pages - pages0, uploads = b->uploads - uploads0;
  b->stop = 1;
  for (int i = 0; i < n; ++i) waitpid(kids[i], NULL, 0);
  qsort(ms, (size_t)logins, sizeof *ms, by_value);
#define AT(q) ms[(int)((double)(logins - 1) * (q))]
  printf(
      "%-8s loaders=%d uploaders=%d lists=%d churn=%d logins=%d failed=%d  login ms p50 %.2f "
      "p90 %.2f p99 %.2f max %.2f  pages/s %.0f uploads/s %.0f\n",
      argv[1], loaders, uploaders, lists, churn, logins, failed, AT(0.5), AT(0.9), AT(0.99),
      ms[logins - 1], (double)pages * 1e3 / span, (double)uploads * 1e3 / span);
  snprintf(cmd, sizeof cmd, "rm -rf %s", root);
  if (system(cmd) != 0) return 1;
  free(ms);
  return failed != 0;
}
