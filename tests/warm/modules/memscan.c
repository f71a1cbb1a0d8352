/* Looks for earlier requests' bytes in its own process: QUERY_STRING is a
 * list of hex-encoded strings ("find=HEX,HEX,..."), and the answer gives, for
 * each, how often it occurs in the process's writable memory (the private
 * writable mappings of /proc/self/maps, read through /proc/self/mem). The
 * strings are kept masked while it looks, so that its own copy is never
 * counted. Mappings of more than 64 MiB (a sanitizer's reserved regions) are
 * not read: the count of those skipped is in the answer. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "velkcgi_warm.h"

enum { kMask = 0xa5, kMaxNeedles = 8, kMaxLen = 256, kChunk = 1 << 20 };

struct Needle {
  unsigned char masked[kMaxLen];
  size_t len;
  long found;
};

static int Hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static size_t Parse(const char *q, struct Needle *needles) {
  size_t n = 0;
  if (q == NULL || strncmp(q, "find=", 5) != 0) return 0;
  q += 5;
  while (*q != '\0' && n < kMaxNeedles) {
    struct Needle *nd = &needles[n];
    nd->len = 0;
    nd->found = 0;
    while (Hex(q[0]) >= 0 && Hex(q[1]) >= 0 && nd->len < kMaxLen) {
      nd->masked[nd->len++] = (unsigned char)(((Hex(q[0]) << 4) | Hex(q[1])) ^ kMask);
      q += 2;
    }
    if (nd->len > 0) ++n;
    while (*q != '\0' && *q != ',') ++q;
    if (*q == ',') ++q;
  }
  return n;
}

static void Count(const unsigned char *data, size_t len, struct Needle *nd) {
  if (len < nd->len) return;
  for (size_t i = 0; i + nd->len <= len; ++i) {
    if ((data[i] ^ kMask) != nd->masked[0]) continue;
    size_t j = 1;
    while (j < nd->len && (data[i + j] ^ kMask) == nd->masked[j]) ++j;
    if (j == nd->len) ++nd->found;
  }
}

int velkcgi_main(int argc, char **argv) {
  struct Needle needles[kMaxNeedles];
  size_t n = Parse(getenv("QUERY_STRING"), needles);
  (void)argc;
  (void)argv;
  /* The buffer the memory is read into is a mapping of its own, not read. */
  unsigned char *chunk =
      mmap(NULL, kChunk + kMaxLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  FILE *maps = fopen("/proc/self/maps", "r");
  int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (chunk == MAP_FAILED || maps == NULL || mem < 0 || n == 0) {
    printf("Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\ncannot look\n");
    return 1;
  }
  /* The list first: reading the mappings changes the heap. */
  static unsigned long starts[4096], ends[4096];
  size_t regions = 0;
  long skipped = 0, bytes = 0;
  char line[512];
  while (fgets(line, sizeof line, maps) != NULL && regions < 4096) {
    unsigned long start, end;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    if ((unsigned char *)start == chunk) continue;
    if (end - start > (64ul << 20)) {
      ++skipped;
      continue;
    }
    starts[regions] = start;
    ends[regions++] = end;
  }
  fclose(maps);
  for (size_t r = 0; r < regions; ++r) {
    for (unsigned long at = starts[r]; at < ends[r]; at += kChunk) {
      size_t want = ends[r] - at > kChunk ? kChunk : ends[r] - at;
      /* The next bytes too, so that a string across two chunks is found. */
      size_t more = ends[r] - at - want;
      if (more > kMaxLen) more = kMaxLen;
      ssize_t got = pread(mem, chunk, want + more, (off_t)at);
      if (got <= 0) continue;
      bytes += got;
      for (size_t i = 0; i < n; ++i) {
        /* A string starting past this chunk is counted with the next one. */
        size_t upto = (size_t)got < want ? (size_t)got : want;
        size_t span = upto + needles[i].len - 1;
        Count(chunk, span < (size_t)got ? span : (size_t)got, &needles[i]);
      }
    }
  }
  close(mem);
  printf("Content-Type: text/plain\r\n\r\n");
  for (size_t i = 0; i < n; ++i) printf("%s%ld", i ? "," : "found=", needles[i].found);
  printf(" read=%ld skipped=%ld\n", bytes, skipped);
  return 0;
}
