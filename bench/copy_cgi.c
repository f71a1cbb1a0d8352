/* An upload request as a CGI program makes it: the multipart body on
 * standard input (CONTENT_TYPE, CONTENT_LENGTH), the form fields loaded,
 * then the file stored by one of the copies.
 *
 *   copy_cgi file DIR        VelkCgiLoadUploadParams, VelkCgiLoadUploadFile
 *                            into DIR/upload.bin
 *   copy_cgi notruncate DIR  VelkCgiLoadUploadParams,
 *                            VelkCgiLoadUploadFileNoTruncate into DIR/upload.bin
 *   copy_cgi all DIR         VelkCgiLoadUploadAll, the file into DIR
 *
 * Prints the stored path on standard output; exit status 0 when the file
 * was stored, 1 otherwise (the upload code on standard error). */
#include <stdio.h>
#include <string.h>

#include "velkcgi.h"
#include "vlibc.h"

static int copy_after_fields(const char *mode, const char *dir) {
  CgiContext ctx;
  UploadStatus status;
  char boundary[256], name[64], client[512], path[4096];
  int rc;
  memset(&ctx, 0, sizeof ctx);
  memset(&status, 0, sizeof status);
  if (VelkCgiInit("/app", &ctx) != 1) return 2;
  snprintf(path, sizeof path, "%s/upload.bin", dir);
  rc = VelkCgiLoadUploadParams(&ctx, NULL, &status, boundary, (int)sizeof boundary, name,
                               (int)sizeof name, client, (int)sizeof client);
  if (rc == 1) {
    if (strcmp(mode, "file") == 0)
      rc = VelkCgiLoadUploadFile(&ctx, path, NULL, &status, boundary, name, client);
    else
      rc = VelkCgiLoadUploadFileNoTruncate(&ctx, path, NULL, &status, NULL, boundary, name, client,
                                           NULL, NULL);
  } else {
    rc = -1;
  }
  if (rc == 1)
    printf("%s\n", path);
  else
    fprintf(stderr, "upload failed, code %d\n", (int)status.code);
  VelkCgiFree(&ctx);
  return rc == 1 ? 0 : 1;
}

static int copy_all(const char *dir) {
  VLIBC_SZHASH *params = VLIBCSzHashAlloc(16);
  VLIBC_SZHASH *files = VLIBCSzHashAlloc(16);
  int rc = VelkCgiLoadUploadAll(&params, &files, dir, NULL);
  const char *path = files != NULL ? VLIBCSzHashGetValue(files, "file_tmp") : NULL;
  if (rc == 1 && path != NULL)
    printf("%s\n", path);
  else
    fprintf(stderr, "upload failed, result %d\n", rc);
  VLIBCSzHashFree(params);
  VLIBCSzHashFree(files);
  return rc == 1 && path != NULL ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: copy_cgi file|notruncate|all DIR\n");
    return 2;
  }
  if (strcmp(argv[1], "all") == 0) return copy_all(argv[2]);
  if (strcmp(argv[1], "file") == 0 || strcmp(argv[1], "notruncate") == 0)
    return copy_after_fields(argv[1], argv[2]);
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
