/* The POST of 1,000 parameters as a CGI process pays it: the process is
 * new, so its heap is untouched and every page the parse takes is a fresh
 * one, which params_bench (one process, the heap warm after the first
 * iteration) does not show.
 *
 *   params_cgi parse COUNT < body   every parameter p0000 ... looked up
 *                                   with VelkCgiGetCGIParam (the first call
 *                                   reads and parses the body); each value
 *                                   must arrive decoded (it begins "a/b ")
 *   params_cgi read < body          the body read into a fresh buffer of
 *                                   CONTENT_LENGTH bytes, nothing else (the
 *                                   reference)
 *
 * Prints the nanoseconds from the first call to the last lookup (from
 * before the buffer is allocated to the last read) and the minor page
 * faults in between; exit status 0 when everything arrived. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "velkcgi.h"

static long long NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long MinorFaults(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

int main(int argc, char **argv) {
  const char *len = getenv("CONTENT_LENGTH");
  size_t size = len != NULL ? strtoul(len, NULL, 10) : 0;
  long f0, f1;
  long long t0, t1;
  int ok = 1;
  if (argc >= 2 && strcmp(argv[1], "read") == 0) {
    size_t got = 0;
    char *buf;
    f0 = MinorFaults();
    t0 = NowNs();
    buf = malloc(size + 1);
    while (buf != NULL && got < size) {
      ssize_t n = read(0, buf + got, size - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    if (buf != NULL) buf[got] = '\0';
    t1 = NowNs();
    f1 = MinorFaults();
    ok = buf != NULL && got == size;
    free(buf);
  } else if (argc == 3 && strcmp(argv[1], "parse") == 0) {
    static char names[10000][12];
    int count = atoi(argv[2]);
    CgiContext ctx;
    if (count < 1 || count > 10000) return 2;
    /* The names are made before the clock starts, as a program's literals
     * would be there. */
    for (int i = 0; i < count; ++i) snprintf(names[i], sizeof names[i], "p%04d", i);
    memset(&ctx, 0, sizeof ctx);
    f0 = MinorFaults();
    t0 = NowNs();
    for (int i = 0; i < count; ++i) {
      const char *v = VelkCgiGetCGIParam(&ctx, names[i], NULL);
      if (v == NULL || strncmp(v, "a/b ", 4) != 0) ok = 0;
    }
    t1 = NowNs();
    f1 = MinorFaults();
    VelkCgiFree(&ctx);
  } else {
    fprintf(stderr, "usage: params_cgi parse COUNT | read < body\n");
    return 2;
  }
  if (!ok) {
    fprintf(stderr, "params_cgi: the body did not arrive whole\n");
    return 1;
  }
  printf("%lld %ld\n", t1 - t0, f1 - f0);
  return 0;
}
