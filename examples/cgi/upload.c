/* upload.cgi: the upload page of a signed-in user.
 *
 *   GET                    the page: file chooser, progress bar, stored files
 *   GET  ?format=json      the stored files as JSON
 *   POST multipart/form-data
 *                          one file in one request; answered with a redirect
 *                          to the page, or with JSON when ?format=json
 *   POST with X-TYPE-NAME: SLICEUPLOAD, ?slice_id=ID&offset=N
 *                          one piece of a large file: pieces of one file come
 *                          in order, the first at offset 0; X-FILE-SIZE names
 *                          the whole size and X-FILE-CHUNK-END: true marks the
 *                          last piece, after which the file is stored
 *
 * Files go to the user's directory in the store ("demo_store" setting).
 * Pieces collect in ".slices/ID.part" there, the one file the library
 * appends to (VELK_SLICE_TMP_FILE); single uploads arrive in ".incoming/".
 * The client's file name only ever becomes a name inside the user's
 * directory, reduced by demo_safe_name. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velkcgi_warm.h>

#include "demo.h"

static int want_json(CgiContext *ctx) {
  return strcmp(VelkCgiGetRequestParam(ctx, "format", ""), "json") == 0;
}

static void json_begin(CgiContext *ctx, const char *status) {
  if (status != NULL) VelkCgiSetHTTPHeader(ctx, "Status", status);
  VelkCgiSetHTTPHeader(ctx, "Content-type", "application/json");
  VelkCgiSetHTTPHeader(ctx, "Cache-Control", "no-store");
  VelkCgiPrintHTTPHeader(ctx);
}

static void json_error(CgiContext *ctx, const char *status, const char *message, int code) {
  json_begin(ctx, status);
  fputs("{\"ok\":false,\"error\":\"", stdout);
  demo_json(message);
  printf("\",\"code\":%d}\n", code);
}

/* ---- the stored files -------------------------------------------------------- */

typedef struct {
  char name[256];
  long long size;
} StoredFile;

static int by_name(const void *a, const void *b) {
  return strcmp(((const StoredFile *)a)->name, ((const StoredFile *)b)->name);
}

/* The regular files of dir, sorted by name; *files is the caller's to free. */
static int list_files(const char *dir, StoredFile **files) {
  *files = NULL;
  DIR *d = opendir(dir);
  if (d == NULL) return 0;
  int n = 0, cap = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.' || strlen(e->d_name) >= sizeof((*files)->name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (n == cap) {
      cap = cap ? cap * 2 : 16;
      StoredFile *grown = realloc(*files, (size_t)cap * sizeof **files);
      if (grown == NULL) break;
      *files = grown;
    }
    strcpy((*files)[n].name, e->d_name);
    (*files)[n].size = (long long)st.st_size;
    ++n;
  }
  closedir(d);
  if (n > 1) qsort(*files, (size_t)n, sizeof **files, by_name);
  return n;
}

static void human_size(long long size, char *buf, size_t len) {
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = (double)size;
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  if (u == 0)
    snprintf(buf, len, "%lld B", size);
  else
    snprintf(buf, len, "%.1f %s", v, units[u]);
}

static void print_list_json(CgiContext *ctx, const char *dir) {
  StoredFile *files;
  int n = list_files(dir, &files);
  json_begin(ctx, NULL);
  fputs("{\"ok\":true,\"files\":[", stdout);
  for (int i = 0; i < n; ++i) {
    fputs(i ? ",{\"name\":\"" : "{\"name\":\"", stdout);
    demo_json(files[i].name);
    printf("\",\"size\":%lld}", files[i].size);
  }
  fputs("]}\n", stdout);
  free(files);
}

static void print_page(CgiContext *ctx, const char *dir) {
  VelkCgiLoadText(ctx, "common", "upload", NULL);
  demo_page_begin(ctx, NULL, demo_text(ctx, "upload_title", "Upload"));
  fputs("<h1>", stdout);
  demo_html(demo_text(ctx, "upload_title", "Upload"));
  fputs(
      "</h1>\n<form id=\"upload-form\" method=\"post\" action=\"/upload.cgi\" "
      "enctype=\"multipart/form-data\" data-done=\"",
      stdout);
  demo_html(demo_text(ctx, "upload_done", "Upload complete."));
  fputs("\" data-failed=\"", stdout);
  demo_html(demo_text(ctx, "upload_failed", "Upload failed."));
  fputs("\">\n<label>", stdout);
  demo_html(demo_text(ctx, "upload_choose", "Choose a file"));
  fputs(
      " <input type=\"file\" name=\"file\" id=\"file\" required></label>\n"
      "<button type=\"submit\" id=\"upload-start\">",
      stdout);
  demo_html(demo_text(ctx, "upload_start", "Upload"));
  fputs(
      "</button>\n</form>\n<div class=\"progress\"><progress id=\"progress\" value=\"0\" "
      "max=\"100\"></progress> <span id=\"progress-text\">0 %</span></div>\n"
      "<p id=\"upload-status\" role=\"status\"></p>\n<h2>",
      stdout);
  demo_html(demo_text(ctx, "upload_stored", "Stored files"));
  fputs("</h2>\n<table id=\"files\" data-empty=\"", stdout);
  demo_html(demo_text(ctx, "upload_none", "No files yet."));
  fputs("\">\n<thead><tr><th>", stdout);
  demo_html(demo_text(ctx, "upload_col_name", "Name"));
  fputs("</th><th>", stdout);
  demo_html(demo_text(ctx, "upload_col_size", "Size"));
  fputs("</th></tr></thead>\n<tbody>\n", stdout);
  StoredFile *files;
  int n = list_files(dir, &files);
  for (int i = 0; i < n; ++i) {
    char human[32];
    human_size(files[i].size, human, sizeof human);
    printf("<tr class=\"file\" data-size=\"%lld\"><td class=\"name\">", files[i].size);
    demo_html(files[i].name);
    printf("</td><td class=\"size\" title=\"%lld bytes\">%s</td></tr>\n", files[i].size, human);
  }
  if (n == 0) {
    fputs("<tr class=\"empty\"><td colspan=\"2\">", stdout);
    demo_html(demo_text(ctx, "upload_none", "No files yet."));
    fputs("</td></tr>\n", stdout);
  }
  free(files);
  fputs("</tbody>\n</table>\n<nav><a href=\"/session.cgi\">", stdout);
  demo_html(demo_text(ctx, "back_session", "Back to the session page"));
  fputs("</a></nav>\n<script src=\"/static/upload.js\"></script>\n", stdout);
  demo_page_end();
}

/* ---- receiving -------------------------------------------------------------------- */

/* dir/sub, created 0700 when missing and never a symbolic link. */
static int sub_dir(const char *dir, const char *sub, char *buf, size_t size) {
  int n = snprintf(buf, size, "%s/%s", dir, sub);
  if (n < 0 || (size_t)n >= size) return 0;
  if (mkdir(buf, 0700) != 0 && errno != EEXIST) return 0;
  struct stat st;
  return lstat(buf, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Moves a received file to its name in dir; 1 with the size, 0 on failure. */
static int store_as(const char *from, const char *dir, const char *client, char *name,
                    size_t nameSize, long long *size) {
  char target[4096];
  demo_safe_name(client, name, nameSize);
  int n = snprintf(target, sizeof target, "%s/%s", dir, name);
  struct stat st;
  if (n < 0 || (size_t)n >= sizeof target || rename(from, target) != 0 || lstat(target, &st) != 0)
    return 0;
  chmod(target, 0644); /* the library creates files for everybody (0777) */
  *size = (long long)st.st_size;
  return 1;
}

static int valid_slice_id(const char *id) {
  size_t n = strlen(id);
  if (n == 0 || n > 64) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = id[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return 0;
  }
  return 1;
}

static int parse_offset(const char *text, long long *value) {
  if (text == NULL || *text == '\0') return 0;
  char *end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0) return 0;
  *value = v;
  return 1;
}

/* One piece of a sliced upload. The piece file exists before the library
 * appends to it: created empty for offset 0, and for any later piece it must
 * hold exactly offset bytes, so a lost or repeated piece cannot corrupt the
 * file silently. */
static void receive_slice(CgiContext *ctx, const char *dir) {
  const char *id = VelkCgiGetRequestParam(ctx, "slice_id", "");
  long long offset;
  char slices[4096], part[4096];
  if (!valid_slice_id(id) || !parse_offset(VelkCgiGetRequestParam(ctx, "offset", NULL), &offset)) {
    json_error(ctx, "400 Bad Request", "slice_id and offset are required", 0);
    return;
  }
  if (!sub_dir(dir, ".slices", slices, sizeof slices) ||
      snprintf(part, sizeof part, "%s/%s.part", slices, id) >= (int)sizeof part) {
    json_error(ctx, "500 Internal Server Error", "no place for the pieces", 0);
    return;
  }
  if (offset == 0) {
    int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      json_error(ctx, "500 Internal Server Error", "cannot create the piece file", 0);
      return;
    }
    close(fd);
  } else {
    struct stat st;
    if (lstat(part, &st) != 0 || !S_ISREG(st.st_mode) || (long long)st.st_size != offset) {
      json_begin(ctx, "409 Conflict");
      printf(
          "{\"ok\":false,\"error\":\"the pieces so far do not end at this offset\","
          "\"size\":%lld}\n",
          lstat(part, &st) == 0 ? (long long)st.st_size : -1LL);
      return;
    }
  }
  setenv("VELK_SLICE_TMP_FILE", part, 1);

  UploadStatus status;
  memset(&status, 0, sizeof status);
  char boundary[256], name[64], client[512];
  int rc = VelkCgiLoadUploadParams(ctx, NULL, &status, boundary, (int)sizeof boundary, name,
                                   (int)sizeof name, client, (int)sizeof client);
  if (rc == 1)
    rc = VelkCgiLoadUploadFile(ctx, part, NULL, &status, boundary, name, client);
  else if (rc == 2)
    rc = -1, status.code = -8;
  if (rc != 1) {
    unlink(part); /* the client starts the file again */
    json_error(ctx, "500 Internal Server Error", "the piece could not be stored", status.code);
    return;
  }

  struct stat st;
  if (lstat(part, &st) != 0) {
    json_error(ctx, "500 Internal Server Error", "the piece file is gone", 0);
    return;
  }
  if (!VelkCgiIsSliceUploadFinish()) {
    json_begin(ctx, NULL);
    printf("{\"ok\":true,\"done\":false,\"size\":%lld}\n", (long long)st.st_size);
    return;
  }
  if (getenv("HTTP_X_FILE_SIZE") != NULL && (long long)st.st_size != VelkCgiGetUploadFileSize()) {
    unlink(part);
    json_begin(ctx, "422 Unprocessable Entity");
    printf("{\"ok\":false,\"error\":\"the pieces do not add up to X-File-Size\",\"size\":%lld}\n",
           (long long)st.st_size);
    return;
  }
  char stored[256];
  long long size;
  if (!store_as(part, dir, client, stored, sizeof stored, &size)) {
    unlink(part);
    json_error(ctx, "500 Internal Server Error", "the file could not be stored", 0);
    return;
  }
  json_begin(ctx, NULL);
  fputs("{\"ok\":true,\"done\":true,\"name\":\"", stdout);
  demo_json(stored);
  printf("\",\"size\":%lld}\n", size);
}

/* A whole file in one multipart request. */
static void receive_file(CgiContext *ctx, const char *dir) {
  int json = want_json(ctx);
  char incoming[4096];
  if (!sub_dir(dir, ".incoming", incoming, sizeof incoming)) {
    json_error(ctx, "500 Internal Server Error", "no place for the upload", 0);
    return;
  }
  UploadStatus status;
  memset(&status, 0, sizeof status);
  char boundary[256], name[64], client[512];
  int rc = VelkCgiLoadUploadParams(ctx, NULL, &status, boundary, (int)sizeof boundary, name,
                                   (int)sizeof name, client, (int)sizeof client);
  if (rc == 2) {
    json_error(ctx, "400 Bad Request", "the form holds no file", -8);
    return;
  }
  if (rc == 1)
    rc = VelkCgiLoadUploadFileToDir(ctx, incoming, NULL, &status, boundary, name, client);
  if (rc != 1) {
    json_error(ctx, status.code == -8 ? "400 Bad Request" : "500 Internal Server Error",
               "the file could not be received", status.code);
    return;
  }
  /* The copy names the received file in the parameter "<form name>_tmp". */
  char key[128];
  snprintf(key, sizeof key, "%s_tmp", name);
  const char *received = VelkCgiGetCGIParam(ctx, key, NULL);
  char stored[256];
  long long size;
  if (received == NULL || !store_as(received, dir, client, stored, sizeof stored, &size)) {
    if (received != NULL) unlink(received);
    json_error(ctx, "500 Internal Server Error", "the file could not be stored", 0);
    return;
  }
  if (!json) {
    demo_redirect(ctx, "/upload.cgi");
    return;
  }
  json_begin(ctx, NULL);
  fputs("{\"ok\":true,\"done\":true,\"name\":\"", stdout);
  demo_json(stored);
  printf("\",\"size\":%lld}\n", size);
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
  const char *method = getenv("REQUEST_METHOD");
  int post = method != NULL && strcasecmp(method, "POST") == 0;

  /* Nothing here may read request parameters from the body before the
   * upload loaders: a POST body is the multipart stream itself. */
  AuthRequest req;
  memset(&req, 0, sizeof req);
  req.flags = VELKCGI_AUTH_ADMIN | VELKCGI_AUTH_USER;
  char user[256] = "";
  int rc = VelkCgiIsAuthorized(&ctx, user, (int)sizeof user, &req, 0);
  if (rc != 1 && rc != 2) {
    if (post || want_json(&ctx))
      json_error(&ctx, "401 Unauthorized", "not signed in", rc);
    else
      VelkCgiRedirectLogin(&ctx, rc, 0);
    VelkCgiFree(&ctx);
    return 0;
  }

  char dir[4096];
  if (!demo_user_store(&ctx, user, dir, sizeof dir)) {
    json_error(&ctx, "500 Internal Server Error", "the store is not available", 0);
  } else if (!post) {
    if (want_json(&ctx))
      print_list_json(&ctx, dir);
    else
      print_page(&ctx, dir);
  } else if (!VelkCgiIsUploadRequest()) {
    json_error(&ctx, "415 Unsupported Media Type", "send multipart/form-data", 0);
  } else if (VelkCgiIsSliceUploadRequest()) {
    receive_slice(&ctx, dir);
  } else {
    receive_file(&ctx, dir);
  }
  VelkCgiFree(&ctx);
  return 0;
}
