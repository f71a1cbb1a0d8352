// velkwarm: the warm server. It speaks FastCGI to the web server, loads the
// CGI programs of one directory once at start-up as modules, and for every
// request forks a process from its pristine state that runs the program's
// velkcgi_main with the request as its environment, standard input and
// standard output. A fixed pool of relays (--max-children, forks of the
// server made at start) take the connections, each with the process of its
// next request forked ahead (a spare, waiting for the request) by a spawner
// the relay forked before it took any connection, and pass its streams on;
// neither the server nor a relay ever runs request code, no request's
// process is a copy of a process that held an earlier request, and every
// process is reaped.
//
// usage: velkwarm --modules DIR --socket PATH [--max-children N]
//                 [--timeout SECONDS] [--tcp 127.0.0.1:PORT]
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "request.h"

namespace warm {
namespace {

void Log(const char* fmt, const std::string& a = "", const std::string& b = "") {
  fprintf(stderr, "velkwarm: ");
  fprintf(stderr, fmt, a.c_str(), b.c_str());
  fputc('\n', stderr);
}

// Root's or the server's own, and writable by nobody else.
bool Trusted(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool LoadModules(const std::string& dir, Modules* modules) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log("module directory %s is not a directory", dir);
    return false;
  }
  if (!Trusted(st)) {
    Log("module directory %s must belong to root or the server's user and be writable by no one "
        "else",
        dir);
    return false;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    Log("cannot read module directory %s: %s", dir, strerror(errno));
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    std::string file = e->d_name;
    if (file.size() <= 3 || file.compare(file.size() - 3, 3, ".so") != 0) continue;
    std::string path = dir + "/" + file;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st)) {
      Log("module %s is not a regular file of root or the server's user, writable by no one else",
          path);
      ok = false;
      continue;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      Log("cannot load module %s: %s", path, dlerror());
      ok = false;
      continue;
    }
    auto entry = reinterpret_cast<EntryPoint>(dlsym(handle, "velkcgi_main"));
    if (entry == nullptr) {
      Log("module %s has no velkcgi_main", path);
      ok = false;
      continue;
    }
    (*modules)[file.substr(0, file.size() - 3)] = entry;
  }
  closedir(d);
  if (modules->empty()) Log("no module in %s", dir);
  return ok && !modules->empty();
}

int ListenUnix(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    Log("socket path %s is too long", path);
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  // Only a socket left by an earlier run is replaced.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Log("%s exists and is not a socket", path);
      return -1;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Owner and group only: the web server's user is in the group.
  mode_t old = umask(0117);
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 128) != 0) {
    Log("cannot listen on %s: %s", path, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int ListenTcp(const std::string& hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(atoi(hostport.c_str() + colon + 1)));
  if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    Log("bad address %s", hostport);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 128) != 0) {
    Log("cannot listen on %s: %s", hostport, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool ParseArgs(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        Log("%s needs a value", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--modules" && (v = value("--modules"))) {
      s->modules_dir = v;
    } else if (a == "--socket" && (v = value("--socket"))) {
      s->socket_path = v;
    } else if (a == "--tcp" && (v = value("--tcp"))) {
      s->tcp = v;
    } else if (a == "--max-children" && (v = value("--max-children"))) {
      s->max_children = atoi(v);
    } else if (a == "--timeout" && (v = value("--timeout"))) {
      s->timeout_s = atoi(v);
    } else {
      Log("unknown argument %s", a);
      return false;
    }
  }
  if (s->modules_dir.empty() || (s->socket_path.empty() && s->tcp.empty()) || s->max_children < 1 ||
      s->timeout_s < 1) {
    fprintf(stderr,
            "usage: velkwarm --modules DIR --socket PATH [--max-children N] [--timeout SECONDS] "
            "[--tcp HOST:PORT]\n");
    return false;
  }
  return true;
}

// A request may be answered before the web server has sent all of it (a
// 404, a program that ended early, a broken request). Closing a TCP connection with unread
// data would reset it and could lose the answer: say that nothing more
// comes, and read what is still on the way for a moment.
void Linger(int conn) {
  shutdown(conn, SHUT_WR);
  char sink[16384];
  for (int i = 0; i < 64; ++i) {
    struct pollfd p = {conn, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return;
    if (read(conn, sink, sizeof sink) <= 0) return;
  }
}

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// One relay: takes the next connection of any listener, serves its request
// (ServeConnection forks the request's process) and goes on until SIGTERM,
// which ends it between requests.
int Relay(const std::vector<int>& listeners, const Modules& modules, const Settings& settings,
          const sigset_t& mask) {
  struct sigaction sa = {};
  sa.sa_handler = OnStop;  // no SA_RESTART: a wait for a connection ends
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  // SIGTERM stays blocked but while the relay waits for a connection
  // (ppoll unblocks it for the wait alone): a stop that came between the
  // check of g_stop and the wait would otherwise be lost, and the relay
  // would wait for ever.
  sigset_t run = mask;
  sigdelset(&run, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &run, nullptr);
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, nullptr, &waiting);
  sigdelset(&waiting, SIGTERM);
  // The spawner first, while the relay has not touched a connection: it
  // forks the requests' processes from that state.
  Spawner spawner;
  if (!StartSpawner(modules, settings, &spawner)) return 1;
  // Each relay waits on an epoll set of its own with EPOLLEXCLUSIVE: a new
  // connection wakes one waiting relay, not the whole pool.
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return 1;
  for (int fd : listeners) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return 1;
  }
  // The next request's process is made while the relay waits; a request
  // takes it and the next is made once that request is answered.
  Spare spare;
  while (!g_stop) {
    if (spare.pid <= 0 && !StartSpare(&spawner, &spare) && spawner.pid <= 0) {
      // Its spawner is gone: the server starts another relay, and spawner.
      Log("a relay lost its spawner");
      return 1;
    }
    struct epoll_event ready[4];
    int n = epoll_pwait(ep, ready, 4, -1, &waiting);
    for (int i = 0; i < n && !g_stop; ++i) {
      // Another relay may still have taken it: the listeners do not block.
      int conn = accept4(ready[i].data.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (!ServeConnection(conn, modules, settings, &spawner, &spare)) Linger(conn);
      close(conn);
    }
  }
  StopSpare(&spawner, &spare);
  StopSpawner(&spawner);
  close(ep);
  return 0;
}

int Serve(Settings settings, const Modules& modules) {
  std::vector<int> listeners;
  if (!settings.socket_path.empty()) {
    int fd = ListenUnix(settings.socket_path);
    if (fd < 0) return 1;
    listeners.push_back(fd);
  }
  if (!settings.tcp.empty()) {
    int fd = ListenTcp(settings.tcp);
    if (fd < 0) return 1;
    listeners.push_back(fd);
  }
  settings.listeners = listeners;
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return 1;
  signal(SIGPIPE, SIG_IGN);

  // A pool of relays, each a fork of this pristine process that takes
  // connections itself; its spawner, forked before the relay took any,
  // forks one process per request from that state: one fork per request,
  // and requests beyond the pool wait in the sockets' backlog. A relay runs
  // no request code, and what it held of one request reaches no other.
  std::vector<pid_t> relays(static_cast<size_t>(settings.max_children), -1);
  auto start_relay = [&](size_t slot) {
    pid_t pid = fork();
    if (pid == 0) {
      close(sfd);
      _exit(Relay(listeners, modules, settings, mask));
    }
    relays[slot] = pid;
  };
  for (size_t i = 0; i < relays.size(); ++i) start_relay(i);
  bool stopping = false;
  size_t running = relays.size();
  while (running > 0) {
    struct pollfd p = {sfd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return 1;
    struct signalfd_siginfo si;
    while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo != SIGCHLD && !stopping) {
        stopping = true;
        for (pid_t r : relays)
          if (r > 0) kill(r, SIGTERM);
      }
    }
    int status;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
      for (size_t i = 0; i < relays.size(); ++i) {
        if (relays[i] != pid) continue;
        relays[i] = -1;
        if (stopping) break;
        // Relays run no request code: one that ends is a fault of the relay
        // itself. Its place is taken so that the pool keeps its size.
        Log("a relay ended (status %s); starting another", std::to_string(status));
        start_relay(i);
      }
    }
    running = 0;
    for (pid_t r : relays) running += r > 0;
  }
  if (!settings.socket_path.empty()) unlink(settings.socket_path.c_str());
  return 0;
}

}  // namespace
}  // namespace warm

int main(int argc, char** argv) {
  warm::Settings settings;
  if (!warm::ParseArgs(argc, argv, &settings)) return 2;
  warm::Modules modules;
  if (!warm::LoadModules(settings.modules_dir, &modules)) return 1;
  return warm::Serve(settings, modules);
}
