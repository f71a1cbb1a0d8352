/* A bounded load on a web server on loopback: `total` requests, `conc` at a
 * time, each a new HTTP/1.0 connection with the cookie of one of the
 * signed-in clients (round robin). Every `list_every`-th request asks for
 * the connection list page. Prints one line of figures:
 *
 *   requests N ok N p50_ms X p99_ms X max_ms X lists N lists_ok N
 *
 * Usage: load_gen PORT IDS_FILE TOTAL CONC LIST_EVERY PAGE LIST_PAGE */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int g_port, g_total, g_list_every;
static const char *g_page, *g_list_page;
static char** g_ids;
static int g_nids;
static atomic_int g_next;
static double* g_ms;
static unsigned char* g_ok;
static unsigned char* g_is_list;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* One request; 1 when the answer was 200 (and, for the list page, held a
 * list), 0 otherwise. */
static int Request(int i, int list) {
  char req[512], buf[8192];
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  struct timeval tv = {30, 0};
  size_t have = 0;
  ssize_t n;
  if (fd < 0) return 0;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)g_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return 0;
  }
  snprintf(req, sizeof req, "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: id=%s\r\n\r\n",
           list ? g_list_page : g_page, g_ids[i % g_nids]);
  if (write(fd, req, strlen(req)) != (ssize_t)strlen(req)) {
    close(fd);
    return 0;
  }
  while (have < sizeof buf - 1 && (n = read(fd, buf + have, sizeof buf - 1 - have)) > 0)
    have += (size_t)n;
  close(fd);
  buf[have] = '\0';
  if (strncmp(buf, "HTTP/1.0 200", 12) != 0 && strncmp(buf, "HTTP/1.1 200", 12) != 0) return 0;
  if (list) return strstr(buf, "list unavailable") == NULL && strstr(buf, "\nlist ") != NULL;
  return 1;
}

static void* Worker(void* unused) {
  (void)unused;
  for (;;) {
    int i = atomic_fetch_add(&g_next, 1);
    int list;
    double t0;
    if (i >= g_total) return NULL;
    list = g_list_every > 0 && i % g_list_every == g_list_every - 1;
    t0 = Now();
    g_ok[i] = (unsigned char)Request(i, list);
    g_ms[i] = (Now() - t0) * 1e3;
    g_is_list[i] = (unsigned char)list;
  }
}

static int Cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  FILE* f;
  char line[256];
  int conc, i, ok = 0, lists = 0, lists_ok = 0, n = 0;
  pthread_t* threads;
  double* sorted;
  if (argc != 8) {
    fprintf(stderr, "usage: load_gen PORT IDS_FILE TOTAL CONC LIST_EVERY PAGE LIST_PAGE\n");
    return 2;
  }
  g_port = atoi(argv[1]);
  g_total = atoi(argv[3]);
  conc = atoi(argv[4]);
  g_list_every = atoi(argv[5]);
  g_page = argv[6];
  g_list_page = argv[7];
  f = fopen(argv[2], "r");
  if (f == NULL || g_total < 1 || conc < 1) return 2;
  g_ids = calloc(1024, sizeof *g_ids);
  while (g_nids < 1024 && fgets(line, sizeof line, f) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    if (line[0] != '\0') g_ids[g_nids++] = strdup(line);
  }
  fclose(f);
  if (g_nids == 0) return 2;
  g_ms = calloc((size_t)g_total, sizeof *g_ms);
  g_ok = calloc((size_t)g_total, 1);
  g_is_list = calloc((size_t)g_total, 1);
  threads = calloc((size_t)conc, sizeof *threads);
  for (i = 0; i < conc; ++i) pthread_create(&threads[i], NULL, Worker, NULL);
  for (i = 0; i < conc; ++i) pthread_join(threads[i], NULL);
  sorted = calloc((size_t)g_total, sizeof *sorted);
  for (i = 0; i < g_total; ++i) {
    if (g_is_list[i]) {
      ++lists;
      lists_ok += g_ok[i];
      continue;
    }
    ok += g_ok[i];
    sorted[n++] = g_ms[i];
  }
  qsort(sorted, (size_t)n, sizeof *sorted, Cmp);
  printf("requests %d ok %d p50_ms %.3f p99_ms %.3f max_ms %.3f lists %d lists_ok %d\n", n, ok,
         n ? sorted[n / 2] : 0.0, n ? sorted[(int)(n * 0.99)] : 0.0, n ? sorted[n - 1] : 0.0, lists,
         lists_ok);
  return 0;
}
