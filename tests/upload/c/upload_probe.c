/* A C program over the shared library, as a CGI program uses it, for the
 * tests that must see the library from C:
 *
 *   upload_probe oom FUNCTION TARGET  runs one exported function with the
 *                                     address space used up; prints its
 *                                     result (and the upload code)
 *   upload_probe COPY TARGET          the fields, then the file by COPY
 *                                     ("file", "notrunc"; "all": TARGET is
 *                                     the directory); prints the result
 *
 * The request is the one in the environment, its body on standard input. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "velkcgi.h"
#include "vlibc.h"

static void say(const char *text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(1, text, n);
    if (w <= 0) return;
    text += w;
    n -= (size_t)w;
  }
}

/* Limits the address space to what is in use now and a little more, then
 * takes all of that: every later allocation fails. */
static int use_up_memory(void) {
  unsigned long pages = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == NULL || fscanf(statm, "%lu", &pages) != 1) return 0;
  fclose(statm);
  rlim_t limit = (rlim_t)pages * (rlim_t)getpagesize() + ((rlim_t)8 << 20);
  struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) return 0;
  for (size_t size = (size_t)1 << 20; size >= 16; size /= 2)
    while (malloc(size) != NULL) {
    }
  return 1;
}

static int oom(const char *fn, const char *target) {
  char out[128];
  CgiContext ctx;
  UploadStatus st;
  char boundary[256] = "--x", name[64] = "f", client[491] = "a.bin";
  VLIBC_SZHASH *params = VLIBCSzHashAlloc(16);
  VLIBC_SZHASH *files = VLIBCSzHashAlloc(16);
  memset(&ctx, 0, sizeof ctx);
  memset(&st, 0, sizeof st);
  st.code = 1;
  st.total = 1000;
  if (params == NULL || files == NULL || !use_up_memory()) return 2;
  if (strcmp(fn, "VelkCgiLoadUploadParams") == 0) {
    int r = VelkCgiLoadUploadParams(&ctx, NULL, &st, boundary, (int)sizeof boundary, name,
                                    (int)sizeof name, client, (int)sizeof client);
    snprintf(out, sizeof out, "%d %d", r, (int)st.code);
  } else if (strcmp(fn, "VelkCgiLoadUploadFile") == 0) {
    int r = VelkCgiLoadUploadFile(&ctx, target, NULL, &st, boundary, name, client);
    snprintf(out, sizeof out, "%d %d", r, (int)st.code);
  } else if (strcmp(fn, "VelkCgiLoadUploadFileNoTruncate") == 0) {
    int r = VelkCgiLoadUploadFileNoTruncate(&ctx, target, NULL, &st, NULL, boundary, name, client,
                                            NULL, NULL);
    snprintf(out, sizeof out, "%d %d", r, (int)st.code);
  } else if (strcmp(fn, "VelkCgiLoadUploadAll") == 0) {
    snprintf(out, sizeof out, "%d", VelkCgiLoadUploadAll(&params, &files, target, NULL));
  } else if (strcmp(fn, "VelkCgiLoadUploadData") == 0) {
    snprintf(out, sizeof out, "%d", VelkCgiLoadUploadData(&ctx, target, NULL));
  } else if (strcmp(fn, "VelkCgiLDAPValidShareGen") == 0) {
    VLIBC_SZLIST *list = VelkCgiLDAPValidShareGen(NULL, "alice", 0, 0);
    snprintf(out, sizeof out, "%s", list == NULL ? "null" : "list");
  } else if (strcmp(fn, "VelkCgiSelectDefLang") == 0) {
    const char *lang = VelkCgiSelectDefLang();
    snprintf(out, sizeof out, "%s", lang == NULL ? "null" : lang);
  } else if (strcmp(fn, "VelkCgiLoadInfo") == 0) {
    snprintf(out, sizeof out, "%d", VelkCgiLoadInfo(&ctx));
  } else {
    return 2;
  }
  say(out);
  return 0;
}

static int copy(const char *how, const char *target) {
  char out[64];
  CgiContext ctx;
  UploadStatus st;
  char boundary[256], name[64], client[491];
  int r;
  memset(&ctx, 0, sizeof ctx);
  memset(&st, 0, sizeof st);
  if (strcmp(how, "all") == 0) {
    VLIBC_SZHASH *params = VLIBCSzHashAlloc(16);
    VLIBC_SZHASH *files = VLIBCSzHashAlloc(16);
    r = VelkCgiLoadUploadAll(&params, &files, target, NULL);
    snprintf(out, sizeof out, "%d", r);
    say(out);
    return 0;
  }
  r = VelkCgiLoadUploadParams(&ctx, NULL, &st, boundary, (int)sizeof boundary, name,
                              (int)sizeof name, client, (int)sizeof client);
  if (r == 1 && strcmp(how, "file") == 0)
    r = VelkCgiLoadUploadFile(&ctx, target, NULL, &st, boundary, name, client);
  else if (r == 1)
    r = VelkCgiLoadUploadFileNoTruncate(&ctx, target, NULL, &st, NULL, boundary, name, client, NULL,
                                        NULL);
  snprintf(out, sizeof out, "%d %d", r, (int)st.code);
  say(out);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "oom") == 0) return oom(argv[2], argv[3]);
  if (argc == 3) return copy(argv[1], argv[2]);
  return 2;
}
