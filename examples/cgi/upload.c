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
 * directory, reduced by demo_safe_name; the answer names the stored file.
 *
 * Every POST must carry the session's request token (the header
 * X-VELK-TOKEN, which upload.js sends; never in an address): a form on
 * another site cannot store files in the user's name. Each run of the
 * program also removes piece files of sliced uploads that nobody has added
 * to for longer than "demo_part_max_hours" (default 24). */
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
#include <time.h>
#include <unistd.h>
#include <velkcgi_warm.h>

#include "demo.h"

static int want_json(CgiContext *ctx) {
  return strcmp(VelkCgiGetRequestParam(ctx, "format", ""), "json") == 0;
}

/* Sends the JSON body built so far. */
static void json_send(CgiContext *ctx, const char *status) {
  demo_send(ctx, status, "application/json");
}

static void json_error(CgiContext *ctx, const char *status, const char *message, int code) {
  demo_json_error(ctx, status, message, code);
}

/* The HTTP status of a failed upload by its code: what the client sent
 * wrong (a malformed or incomplete form, a file part without a name) is
 * its error, not the server's. The demo's folders hold no links, so code
 * -9 (malformed form data, or a read of the body that failed) is the
 * client's too. */
static const char *upload_failure_status(int code) {
  switch (code) {
    case VELKCGI_UPLOAD_INCOMPLETE:
    case VELKCGI_UPLOAD_NOLENGTH:
    case VELKCGI_UPLOAD_NOFILENAME:
    case VELKCGI_UPLOAD_FAILED:
      return "400 Bad Request";
    case VELKCGI_UPLOAD_TIMEOUT:
      return "408 Request Timeout";
    case VELKCGI_UPLOAD_EFBIG:
      return "413 Content Too Large";
    case VELKCGI_UPLOAD_ENOSPC:
    case VELKCGI_UPLOAD_EDQUOT:
      return "507 Insufficient Storage";
    default:
      return "500 Internal Server Error";
  }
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
  demo_puts("{\"ok\":true,\"files\":[");
  for (int i = 0; i < n; ++i) {
    demo_puts(i ? ",{\"name\":\"" : "{\"name\":\"");
    demo_json(files[i].name);
    demo_printf("\",\"size\":%lld}", files[i].size);
  }
  demo_puts("]}\n");
  free(files);
  json_send(ctx, NULL);
}

static void print_page(CgiContext *ctx, const char *dir) {
  VelkCgiLoadText(ctx, "common", "upload", NULL);
  demo_page_begin(ctx, demo_text(ctx, "upload_title", "Upload"));
  demo_puts("<h1>");
  demo_html(demo_text(ctx, "upload_title", "Upload"));
  /* upload.js sends the token in the header X-VELK-TOKEN (a multipart
   * body is streamed to its file, never read before the check). */
  demo_puts("</h1>\n<noscript><p class=\"error\">");
  demo_html(demo_text(ctx, "upload_noscript",
                      "Uploading needs JavaScript: it sends the request token in a header."));
  demo_puts("</p></noscript>\n<form id=\"upload-form\" method=\"post\" action=\"/upload.cgi\"");
  demo_puts(" enctype=\"multipart/form-data\" data-token=\"");
  demo_html(demo_token(ctx));
  demo_puts("\" data-done=\"");
  demo_html(demo_text(ctx, "upload_done", "Upload complete."));
  demo_puts("\" data-nofile=\"");
  demo_html(demo_text(ctx, "upload_nofile", "Choose a file first."));
  demo_puts("\" data-failed=\"");
  demo_html(demo_text(ctx, "upload_failed", "Upload failed."));
  demo_puts("\">\n<label>");
  demo_html(demo_text(ctx, "upload_choose", "Choose a file"));
  demo_puts(
      " <input type=\"file\" name=\"file\" id=\"file\"></label>\n"
      "<button type=\"submit\" id=\"upload-start\">");
  demo_html(demo_text(ctx, "upload_start", "Upload"));
  demo_puts(
      "</button>\n</form>\n<div class=\"progress\"><progress id=\"progress\" value=\"0\" "
      "max=\"100\"></progress> <span id=\"progress-text\">0 %</span></div>\n"
      "<p id=\"upload-status\" role=\"status\"></p>\n<h2>");
  demo_html(demo_text(ctx, "upload_stored", "Stored files"));
  demo_puts("</h2>\n<table id=\"files\" data-empty=\"");
  demo_html(demo_text(ctx, "upload_none", "No files yet."));
  demo_puts("\">\n<thead><tr><th>");
  demo_html(demo_text(ctx, "upload_col_name", "Name"));
  demo_puts("</th><th>");
  demo_html(demo_text(ctx, "upload_col_size", "Size"));
  demo_puts("</th></tr></thead>\n<tbody>\n");
  StoredFile *files;
  int n = list_files(dir, &files);
  for (int i = 0; i < n; ++i) {
    char human[32];
    human_size(files[i].size, human, sizeof human);
    demo_printf("<tr class=\"file\" data-size=\"%lld\"><td class=\"name\">", files[i].size);
    demo_html(files[i].name);
    demo_printf("</td><td class=\"size\" title=\"%lld bytes\">%s</td></tr>\n", files[i].size,
                human);
  }
  if (n == 0) {
    demo_puts("<tr class=\"empty\"><td colspan=\"2\">");
    demo_html(demo_text(ctx, "upload_none", "No files yet."));
    demo_puts("</td></tr>\n");
  }
  free(files);
  demo_puts("</tbody>\n</table>\n<nav><a href=\"/session.cgi\">");
  demo_html(demo_text(ctx, "back_session", "Back to the session page"));
  demo_puts("</a></nav>\n<script src=\"/static/upload.js\"></script>\n");
  demo_page_end(ctx, NULL);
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
      demo_printf(
          "{\"ok\":false,\"error\":\"the pieces so far do not end at this offset\","
          "\"size\":%lld}\n",
          lstat(part, &st) == 0 ? (long long)st.st_size : -1LL);
      json_send(ctx, "409 Conflict");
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
    json_error(ctx, upload_failure_status(status.code), "the piece could not be stored",
               status.code);
    return;
  }

  struct stat st;
  if (lstat(part, &st) != 0) {
    json_error(ctx, "500 Internal Server Error", "the piece file is gone", 0);
    return;
  }
  if (!VelkCgiIsSliceUploadFinish()) {
    demo_printf("{\"ok\":true,\"done\":false,\"size\":%lld}\n", (long long)st.st_size);
    json_send(ctx, NULL);
    return;
  }
  if (getenv("HTTP_X_FILE_SIZE") != NULL && (long long)st.st_size != VelkCgiGetUploadFileSize()) {
    unlink(part);
    demo_printf(
        "{\"ok\":false,\"error\":\"the pieces do not add up to X-File-Size\",\"size\":%lld}\n",
        (long long)st.st_size);
    json_send(ctx, "422 Unprocessable Entity");
    return;
  }
  char stored[256];
  long long size;
  if (!store_as(part, dir, client, stored, sizeof stored, &size)) {
    unlink(part);
    json_error(ctx, "500 Internal Server Error", "the file could not be stored", 0);
    return;
  }
  demo_puts("{\"ok\":true,\"done\":true,\"name\":\"");
  demo_json(stored);
  demo_printf("\",\"size\":%lld}\n", size);
  json_send(ctx, NULL);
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
    json_error(ctx, upload_failure_status(status.code), "the file could not be received",
               status.code);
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
  demo_puts("{\"ok\":true,\"done\":true,\"name\":\"");
  demo_json(stored);
  demo_printf("\",\"size\":%lld}\n", size);
  json_send(ctx, NULL);
}

/* ---- abandoned pieces ----------------------------------------------------------- */

/* Removes the piece files (".part" in ".slices") of every user's directory in
 * the store that have not grown for max_age seconds: a sliced upload that
 * its browser gave up leaves its piece file behind. */
static void remove_stale_pieces(CgiContext *ctx, time_t max_age) {
  const char *store = VelkCgiGetInfo(ctx, "demo_store", NULL);
  if (store == NULL || store[0] != '/') return;
  int top = open(store, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *users = top >= 0 ? fdopendir(top) : NULL;
  if (users == NULL) {
    if (top >= 0) close(top);
    return;
  }
  const time_t now = time(NULL);
  struct dirent *u;
  while ((u = readdir(users)) != NULL) {
    if (u->d_name[0] == '.') continue;
    char sub[512];
    if (snprintf(sub, sizeof sub, "%s/.slices", u->d_name) >= (int)sizeof sub) continue;
    int fd = openat(top, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
    if (d == NULL) {
      if (fd >= 0) close(fd);
      continue;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
      size_t len = strlen(e->d_name);
      struct stat st;
      if (len <= 5 || strcmp(e->d_name + len - 5, ".part") != 0 ||
          fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          now - st.st_mtime <= max_age)
        continue;
      unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
  }
  closedir(users);
}

/* "demo_part_max_hours" of the settings in seconds: 24 hours when it is not
 * a positive number of hours. */
static time_t piece_max_age(CgiContext *ctx) {
  const char *text = VelkCgiGetInfo(ctx, "demo_part_max_hours", "24");
  char *end;
  long hours = strtol(text != NULL ? text : "", &end, 10);
  if (end == text || *end != '\0' || hours <= 0 || hours > 24L * 365) hours = 24;
  return (time_t)hours * 3600;
}

/* ---- the program ------------------------------------------------------------------ */

static void serve(CgiContext *ctx) {
  VelkCgiLoadInCookies(ctx);
  /* Nothing here may read request parameters from the body before the
   * upload loaders: a POST body is the multipart stream itself. */
  char user[256] = "";
  int rc;
  if (demo_is_post()) {
    rc = demo_authorize_change(ctx, user, (int)sizeof user, 1);
    if (rc == 0) return;
  } else {
    rc = demo_authorize_view(ctx, user, (int)sizeof user, want_json(ctx));
    if (rc == 0) return;
  }
  remove_stale_pieces(ctx, piece_max_age(ctx));

  char dir[4096];
  if (!demo_user_store(ctx, user, dir, sizeof dir)) {
    json_error(ctx, "500 Internal Server Error", "the store is not available", 0);
  } else if (!demo_is_post()) {
    if (want_json(ctx))
      print_list_json(ctx, dir);
    else
      print_page(ctx, dir);
  } else if (!VelkCgiIsUploadRequest()) {
    json_error(ctx, "415 Unsupported Media Type", "send multipart/form-data", 0);
  } else if (VelkCgiIsSliceUploadRequest()) {
    receive_slice(ctx, dir);
  } else {
    receive_file(ctx, dir);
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
