/* The best syncing copy the harness can build, the reference for uploads
 * that must end with the file on disk:
 *
 *   bare_synccopy FILE < input            reads and writes of 1 MiB
 *   bare_synccopy --splice FILE < input   splice(2) from the input pipe
 *                                         into FILE, 1 MiB at a time, no
 *                                         buffer of its own
 *
 * enlarges its input pipe to 1 MiB (F_SETPIPE_SZ, when it is a pipe),
 * copies standard input to FILE, asks the kernel to start writing back
 * every 8 MiB as soon as it is written (sync_file_range
 * SYNC_FILE_RANGE_WRITE, without waiting), and ends with fsync. The
 * write-back then overlaps the receiving instead of following it, so the
 * final fsync finds little left to do. The two ways are the two raw copy
 * primitives an upload can be built on; the harness runs both. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const size_t chunk = 1 << 20;
  const off_t step = 8 << 20;
  off_t done = 0, flushed = 0;
  struct stat st;
  char *buf = NULL;
  int fd, use_splice = 0;
  const char *path;
  if (argc == 3 && strcmp(argv[1], "--splice") == 0) {
    use_splice = 1;
    path = argv[2];
  } else if (argc == 2) {
    path = argv[1];
  } else {
    fprintf(stderr, "usage: bare_synccopy [--splice] FILE < input\n");
    return 2;
  }
  if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(0, F_SETPIPE_SZ, (int)chunk);
  if (!use_splice && (buf = malloc(chunk)) == NULL) return 1;
  fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  for (;;) {
    ssize_t n;
    if (use_splice) {
      n = splice(0, NULL, fd, NULL, chunk, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0) return 1;
      if (n == 0) break;
    } else {
      n = read(0, buf, chunk);
      if (n < 0) return 1;
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(fd, buf + off, (size_t)(n - off));
        if (w <= 0) return 1;
        off += w;
      }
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
