/* velkcgi-layout: lays out, or checks, what an installed libvelkcgi.so.5 and
 * its CGI programs need on the machine. Idempotent: --create leaves what is
 * already right as it is and mends owners and modes of its own directories.
 *
 * usage: velkcgi-layout --check  [--user USER] [--root DIR]
 *        velkcgi-layout --create [--user USER] [--root DIR]
 *
 * What it lays out (the library refuses a session directory that is not
 * owned by the user it runs as, or that others may write):
 *   /usr/velk/etc/private            0711 root   parent of the store
 *   /usr/velk/etc/private/session    0700 USER   the session store
 *   /usr/velk/etc/private/autoblock  0700 USER   the auto-block service's state
 *   /usr/velk/etc/user.data          0755 USER   browser counts
 *   /var/log/velk                    0750 USER   the platform's event log
 *   /etc/velkinfo.conf               0644 root   the system settings (kept if present)
 *   /etc.defaults/velkinfo.conf      0644 root   their defaults (kept if present)
 *   /etc/velkinfo.conf.lock          0600 USER   the settings lock
 *   /usr/velk/bin/openssl            -> the system's openssl, when missing
 *   /usr/velk/bin/velkautoblock      -> the stand-in's, when missing and installed
 *
 * It runs as root and works in trees that other accounts own parts of (the
 * CGI user owns the store, an image may be anyone's), so it never acts on a
 * path that someone else could redirect: the root must be a chain of
 * directories that only root (or the caller) can change, and below it every
 * directory is opened one component at a time without following symbolic
 * links, and owners and modes are changed on the opened descriptors.
 *
 * Exit status: 0 all in place (--check) or laid out (--create); 1 something
 * is missing or wrong (each on one line on standard error); 2 usage. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VELKCGI_CGI_USER
#define VELKCGI_CGI_USER "root"
#endif
#ifndef VELKCGI_STANDIN_TOOLS_DIR
#define VELKCGI_STANDIN_TOOLS_DIR ""
#endif

static const char prog[] = "velkcgi-layout";

static int creating;
static const char *user = VELKCGI_CGI_USER;
static uid_t cgi_uid;
static gid_t cgi_gid;
static char shown_root[PATH_MAX]; /* the root as given, for messages ("" for /) */
static int root_fd = -1;
static int problems;

static void problem(const char *fmt, ...) {
  va_list ap;
  fprintf(stderr, "%s: ", prog);
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  problems++;
}

static void missing(const char *path) {
  problem("%s%s is missing (create it with: %s --create --user %s)", shown_root, path, prog, user);
}

static void usage(void) {
  fprintf(stderr, "usage: %s --check|--create [--user USER] [--root DIR]\n", prog);
  exit(2);
}

/* Whether nobody but root or the caller can change what lies in a directory:
 * it is theirs, and no one else may write it (a sticky directory, such as
 * /tmp, lets others add names but not move or remove the owner's). */
static int trusted_dir(const struct stat *st) {
  if (st->st_uid != 0 && st->st_uid != geteuid()) return 0;
  return (st->st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st->st_mode & S_ISVTX) != 0;
}

static int check_trusted(int fd, const char *shown) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fprintf(stderr, "%s: %s: %s\n", prog, shown, strerror(errno));
    return 0;
  }
  if (!trusted_dir(&st)) {
    fprintf(stderr,
            "%s: refusing the root %s: %s is owned by uid %u with mode %o (it must belong to root "
            "and be writable by no one else)\n",
            prog, shown_root, shown, (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
    return 0;
  }
  return 1;
}

/* Opens the root directory: the real path of dir, walked from "/" one
 * component at a time, each a directory that only root or the caller can
 * change (else someone else could swap a part of the tree for a link while
 * this runs). */
static int open_root(const char *dir) {
  char real[PATH_MAX];
  if (realpath(dir, real) == NULL) {
    fprintf(stderr, "%s: %s: %s\n", prog, dir, strerror(errno));
    return -1;
  }
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !check_trusted(fd, "/")) return -1;
  char shown[PATH_MAX] = "";
  for (char *part = strtok(real, "/"); part != NULL; part = strtok(NULL, "/")) {
    int next = openat(fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    snprintf(shown + strlen(shown), sizeof shown - strlen(shown), "/%s", part);
    close(fd);
    if (next < 0) {
      fprintf(stderr, "%s: %s: %s\n", prog, shown, strerror(errno));
      return -1;
    }
    fd = next;
    if (!check_trusted(fd, shown)) return -1;
  }
  return fd;
}

/* Reports why shown (below the root) cannot be opened as a directory;
 * path is what was asked for. */
static void cannot_open(int err, const char *shown, const char *path) {
  if (err == ENOENT)
    missing(path);
  else if (err == ENOTDIR || err == ELOOP)
    problem("%s%s is not a directory", shown_root, shown);
  else
    problem("cannot open %s%s: %s", shown_root, shown, strerror(err));
}

/* Opens name in dir as a directory without following a link; with
 * --create, a missing one is made first with mode (and the caller's owner).
 * *made tells whether it was. */
static int open_dir(int dirfd, const char *name, int flags, mode_t mode, int *made) {
  *made = 0;
  int fd = openat(dirfd, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT || !creating) return fd;
  if (mkdirat(dirfd, name, mode) == 0)
    *made = 1;
  else if (errno != EEXIST)
    return -1;
  return openat(dirfd, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Opens the directory that holds path (absolute, below the root), creating
 * missing directories (0755, root's) with --create; sets *leaf to path's last
 * component. -1 (reported) when a component is missing or not a directory. */
static int open_parent(const char *path, const char **leaf) {
  char copy[PATH_MAX];
  snprintf(copy, sizeof copy, "%s", path);
  char *last = strrchr(copy, '/');
  *leaf = path + (last - copy) + 1;
  *last = '\0';
  int fd = dup(root_fd);
  char shown[PATH_MAX] = "";
  for (char *part = strtok(copy, "/"); fd >= 0 && part != NULL; part = strtok(NULL, "/")) {
    snprintf(shown + strlen(shown), sizeof shown - strlen(shown), "/%s", part);
    int made;
    int next = open_dir(fd, part, O_PATH, 0755, &made);
    if (next < 0) cannot_open(errno, shown, path);
    close(fd);
    fd = next;
  }
  return fd;
}

/* Gives the opened fd (of path) mode and owner, or reports the difference. */
static void mend(int fd, const char *path, mode_t want_mode, uid_t want_uid) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    problem("cannot stat %s%s: %s", shown_root, path, strerror(errno));
    return;
  }
  if ((st.st_mode & 07777) == want_mode && st.st_uid == want_uid) return;
  if (!creating) {
    problem("%s%s has mode and owner %o %u, wants %o %u", shown_root, path,
            (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid, (unsigned)want_mode,
            (unsigned)want_uid);
    return;
  }
  gid_t want_gid = want_uid == 0 ? 0 : cgi_gid;
  if (fchown(fd, want_uid, want_gid) != 0 || fchmod(fd, want_mode) != 0)
    problem("cannot set owner and mode of %s%s: %s", shown_root, path, strerror(errno));
}

/* A directory with that owner and mode; keep != 0: an existing one is kept
 * as it is (only a missing one is made, with that owner and mode). */
static void dir(const char *path, mode_t want_mode, uid_t want_uid, int keep) {
  const char *leaf;
  int parent = open_parent(path, &leaf);
  if (parent < 0) return;
  int made;
  /* Made owner-only until its owner and mode are set. */
  int fd = open_dir(parent, leaf, O_RDONLY, 0700, &made);
  if (fd < 0) {
    cannot_open(errno, path, path);
  } else {
    if (!keep || made) mend(fd, path, want_mode, want_uid);
    close(fd);
  }
  close(parent);
}

/* A regular file with that owner and mode, created with content when
 * missing; an existing one keeps its content. */
static void file(const char *path, mode_t want_mode, uid_t want_uid, const char *content) {
  const char *leaf;
  int parent = open_parent(path, &leaf);
  if (parent < 0) return;
  int fd = openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!creating) {
      missing(path);
      close(parent);
      return;
    }
    fd = openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    size_t len = strlen(content);
    if (fd >= 0 && write(fd, content, len) != (ssize_t)len) {
      problem("cannot write %s%s: %s", shown_root, path, strerror(errno));
      close(fd);
      close(parent);
      return;
    }
  }
  struct stat st;
  if (fd < 0) {
    if (errno == ELOOP)
      problem("%s%s is not a regular file", shown_root, path);
    else
      problem("cannot open %s%s: %s", shown_root, path, strerror(errno));
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem("%s%s is not a regular file", shown_root, path);
  } else if (st.st_nlink > 1) {
    /* A hard link made by someone else would hand their target to us. */
    problem("%s%s has %u names (hard links); refusing to change it", shown_root, path,
            (unsigned)st.st_nlink);
  } else {
    mend(fd, path, want_mode, want_uid);
  }
  if (fd >= 0) close(fd);
  close(parent);
}

/* path runs; when missing, --create links fallback (a command of the system). */
static void command_link(const char *path, const char *fallback) {
  const char *leaf;
  int parent = open_parent(path, &leaf);
  if (parent < 0) return;
  struct stat st;
  if (fstatat(parent, leaf, &st, 0) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
    close(parent);
    return;
  }
  int usable = fallback[0] == '/' && access(fallback, X_OK) == 0;
  if (!creating || !usable) {
    problem("%s%s is missing%s%s%s", shown_root, path, usable ? " (--create links " : "",
            usable ? fallback : "", usable ? ")" : "");
    close(parent);
    return;
  }
  /* A link whose target is gone is replaced; anything else is left. */
  if (fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    unlinkat(parent, leaf, 0);
  if (symlinkat(fallback, parent, leaf) != 0)
    problem("cannot link %s%s: %s", shown_root, path, strerror(errno));
  close(parent);
}

/* The system's openssl: the first executable "openssl" on PATH. */
static void find_on_path(const char *name, char *out, size_t size) {
  const char *path = getenv("PATH");
  out[0] = '\0';
  if (path == NULL) path = "/usr/bin:/bin";
  while (*path != '\0') {
    size_t len = strcspn(path, ":");
    if (len > 0) {
      snprintf(out, size, "%.*s/%s", (int)len, path, name);
      if (access(out, X_OK) == 0) return;
    }
    path += len + (path[len] == ':');
  }
  out[0] = '\0';
}

static int lookup_user(const char *name) {
  struct passwd *pw = getpwnam(name);
  if (pw == NULL && name[0] != '\0' && strspn(name, "0123456789") == strlen(name))
    pw = getpwuid((uid_t)strtoul(name, NULL, 10));
  if (pw == NULL) return 0;
  cgi_uid = pw->pw_uid;
  cgi_gid = pw->pw_gid;
  return 1;
}

int main(int argc, char **argv) {
  const char *mode = NULL, *root = "";
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--check") == 0 || strcmp(argv[i], "--create") == 0) {
      mode = argv[i] + 2;
    } else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      usage();
    }
  }
  if (mode == NULL) usage();
  creating = strcmp(mode, "create") == 0;
  umask(022);

  if (!lookup_user(user)) {
    fprintf(stderr, "%s: no such user: %s\n", prog, user);
    return 1;
  }
  snprintf(shown_root, sizeof shown_root, "%s", root);
  size_t len = strlen(shown_root);
  while (len > 0 && shown_root[len - 1] == '/') shown_root[--len] = '\0';
  root_fd = open_root(root[0] != '\0' ? root : "/");
  if (root_fd < 0) return 1;

  static const char *const top[] = {"/usr", "/usr/velk", "/usr/velk/etc", "/usr/velk/bin"};
  for (size_t i = 0; i < sizeof top / sizeof top[0]; i++) dir(top[i], 0755, 0, 1);
  dir("/usr/velk/etc/private", 0711, 0, 0);
  dir("/usr/velk/etc/private/session", 0700, cgi_uid, 0);
  dir("/usr/velk/etc/private/autoblock", 0700, cgi_uid, 0);
  dir("/usr/velk/etc/user.data", 0755, cgi_uid, 0);
  dir("/var/log/velk", 0750, cgi_uid, 0);
  dir("/etc.defaults", 0755, 0, 1);
  file("/etc/velkinfo.conf", 0644, 0, "");
  file("/etc.defaults/velkinfo.conf", 0644, 0,
       "language=\"enu\"\nsupplang=\"enu\"\nsession_timeout=\"15\"\n");
  file("/etc/velkinfo.conf.lock", 0600, cgi_uid, "");
  char openssl[PATH_MAX];
  find_on_path("openssl", openssl, sizeof openssl);
  command_link("/usr/velk/bin/openssl", openssl);
  const char *tools = VELKCGI_STANDIN_TOOLS_DIR;
  char autoblock[PATH_MAX] = "";
  if (tools[0] != '\0') snprintf(autoblock, sizeof autoblock, "%s/velkautoblock", tools);
  command_link("/usr/velk/bin/velkautoblock", autoblock);

  if (problems != 0) {
    if (!creating) fprintf(stderr, "%s: %d problem(s)\n", prog, problems);
    return 1;
  }
  if (!creating) printf("%s: layout in place for user %s\n", prog, user);
  return 0;
}
