#define _GNU_SOURCE
#include "private_tmp.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define PRIVATE_TMP_MAX_KEEP 16

static int write_text(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t n = strlen(text);
  ssize_t w = write(fd, text, n);
  int saved = errno;
  close(fd);
  errno = saved;
  return w == (ssize_t)n ? 0 : -1;
}

/* A mount namespace of our own; a user namespace too when the plain one is
 * not allowed (not root), mapping our own ids only. */
static int enter_namespace(char* why, size_t why_size) {
  if (unshare(CLONE_NEWNS) == 0) return 0;
  int plain = errno;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    snprintf(why, why_size, "unshare(CLONE_NEWNS): %s; with CLONE_NEWUSER: %s", strerror(plain),
             strerror(errno));
    return -1;
  }
  char map[64];
  if (write_text("/proc/self/setgroups", "deny") != 0 && errno != ENOENT) {
    snprintf(why, why_size, "/proc/self/setgroups: %s", strerror(errno));
    return -1;
  }
  snprintf(map, sizeof map, "%lu %lu 1\n", (unsigned long)uid, (unsigned long)uid);
  if (write_text("/proc/self/uid_map", map) != 0) {
    snprintf(why, why_size, "/proc/self/uid_map: %s", strerror(errno));
    return -1;
  }
  snprintf(map, sizeof map, "%lu %lu 1\n", (unsigned long)gid, (unsigned long)gid);
  if (write_text("/proc/self/gid_map", map) != 0) {
    snprintf(why, why_size, "/proc/self/gid_map: %s", strerror(errno));
    return -1;
  }
  return 0;
}

/* Makes the directories of path below the (new, empty) /tmp. */
static int make_path(const char* path) {
  char buf[PATH_MAX];
  size_t len = strlen(path);
  if (len >= sizeof buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(buf, path, len + 1);
  for (char* p = buf + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  return mkdir(buf, 0755) != 0 && errno != EEXIST ? -1 : 0;
}

static int shorter_first(const void* a, const void* b) {
  return (int)strlen((const char*)a) - (int)strlen((const char*)b);
}

int velk_private_tmp(const char* const* keep, char* why, size_t why_size) {
  char tmp[PATH_MAX];
  if (realpath("/tmp", tmp) == NULL) {
    snprintf(why, why_size, "/tmp: %s", strerror(errno));
    return -1;
  }
  const size_t tmp_len = strlen(tmp);

  /* The directories below /tmp to bind back, outermost first; one inside
   * another needs no binding of its own. */
  static char paths[PRIVATE_TMP_MAX_KEEP][PATH_MAX];
  int count = 0;
  for (const char* const* k = keep; k != NULL && *k != NULL; ++k) {
    char real[PATH_MAX];
    if (realpath(*k, real) == NULL) {
      snprintf(why, why_size, "%s: %s", *k, strerror(errno));
      return -1;
    }
    if (strcmp(real, tmp) == 0) {
      snprintf(why, why_size, "%s would keep all of %s", *k, tmp);
      return -1;
    }
    if (strncmp(real, tmp, tmp_len) != 0 || real[tmp_len] != '/') continue;
    if (count == PRIVATE_TMP_MAX_KEEP) {
      snprintf(why, why_size, "more than %d directories to keep", PRIVATE_TMP_MAX_KEEP);
      return -1;
    }
    snprintf(paths[count++], PATH_MAX, "%s", real);
  }
  qsort(paths, (size_t)count, sizeof paths[0], shorter_first);
  int bound = 0;
  for (int i = 0; i < count; ++i) {
    int inside = 0;
    for (int j = 0; j < bound && !inside; ++j) {
      size_t n = strlen(paths[j]);
      inside = strncmp(paths[i], paths[j], n) == 0 && (paths[i][n] == '/' || paths[i][n] == '\0');
    }
    if (inside) continue;
    if (i != bound) memcpy(paths[bound], paths[i], PATH_MAX);
    ++bound;
  }
  char cwd[PATH_MAX];
  const int have_cwd = getcwd(cwd, sizeof cwd) != NULL;

  int rc = -1;
  int fds[PRIVATE_TMP_MAX_KEEP];
  int opened = 0;
  if (enter_namespace(why, why_size) != 0) goto out;
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
    snprintf(why, why_size, "making / private: %s", strerror(errno));
    goto out;
  }
  /* Opened in the new namespace: a bind mount takes its source from the
   * caller's own namespace only. */
  for (; opened < bound; ++opened) {
    fds[opened] = open(paths[opened], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fds[opened] < 0) {
      snprintf(why, why_size, "%s: %s", paths[opened], strerror(errno));
      goto out;
    }
  }
  if (mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    snprintf(why, why_size, "mounting a tmpfs on %s: %s", tmp, strerror(errno));
    goto out;
  }
  for (int i = 0; i < bound; ++i) {
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", fds[i]);
    if (make_path(paths[i]) != 0 || mount(source, paths[i], NULL, MS_BIND | MS_REC, NULL) != 0) {
      snprintf(why, why_size, "binding %s back: %s", paths[i], strerror(errno));
      umount2(tmp, MNT_DETACH); /* the machine's /tmp again */
      goto out;
    }
  }
  /* A working directory below /tmp: the same one, now reached through the
   * private /tmp. */
  if (have_cwd && chdir(cwd) != 0) {
    /* it lies below /tmp outside what was kept: stays where it was */
  }
  rc = 0;
out:
  for (int i = 0; i < opened; ++i) close(fds[i]);
  return rc;
}
