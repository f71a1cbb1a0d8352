/* The best syncing copy the harness can build, the reference for uploads
 * that must end with the file on disk:
 *
 *   bare_synccopy FILE < input
 *
 * enlarges its input pipe to 1 MiB (F_SETPIPE_SZ, when it is a pipe),
 * copies standard input to FILE in reads of 1 MiB, asks the kernel to
 * start writing back every 8 MiB as soon as it is written
 * (sync_file_range SYNC_FILE_RANGE_WRITE, without waiting), and ends with
 * fsync. The write-back then overlaps the receiving instead of following
 * it, so the final fsync finds little left to do. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const size_t chunk = 1 << 20;
  const off_t step = 8 << 20;
  off_t done = 0, flushed = 0;
  struct stat st;
  char *buf;
  int fd;
  if (argc != 2) {
    fprintf(stderr, "usage: bare_synccopy FILE < input\n");
    return 2;
  }
  if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(0, F_SETPIPE_SZ, (int)chunk);
  buf = malloc(chunk);
  fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (buf == NULL || fd < 0) return 1;
  for (;;) {
    ssize_t n = read(0, buf, chunk);
    if (n < 0) return 1;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(fd, buf + off, (size_t)(n - off));
      if (w <= 0) return 1;
      off += w;
    }
    done += n;
    if (done - flushed >= step) {
      sync_file_range(fd, flushed, done - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = done;
    }
  }
  if (fsync(fd) != 0 || close(fd) != 0) return 1;
  free(buf);
  return 0;
}
