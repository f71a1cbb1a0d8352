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
// usage: see kUsage below and velkwarm(8).
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The listeners' backlog: the setting, else the system's limit. Requests
// beyond the pool wait there, and a web server connecting without waiting
// (lighttpd) answers 500 for every connection a full backlog refuses.
int Backlog(const Settings& settings) {
  if (settings.backlog > 0) return settings.backlog;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return SOMAXCONN;
}

int ListenUnix(const std::string& path, int backlog) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    Log("socket path %s is too long", path);
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  // Only a socket left by an earlier run is replaced, and only when no
  // one serves it any longer: a server still running keeps it.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Log("%s exists and is not a socket", path);
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool served =
        probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (served) {
      Log("%s is still served (another velkwarm runs on it); not starting", path);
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
  if (rc != 0 || listen(fd, backlog) != 0) {
    Log("cannot listen on %s: %s", path, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int ListenTcp(const std::string& hostport, int backlog) {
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
      listen(fd, backlog) != 0) {
    Log("cannot listen on %s: %s", hostport, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

const char kUsage[] =
    "usage: velkwarm --modules DIR --socket PATH [options]\n"
    "       velkwarm --modules DIR [options]      (sockets handed over in LISTEN_FDS)\n"
    "  --modules DIR        the programs, one NAME.so each, serving /NAME.cgi\n"
    "  --socket PATH        the Unix socket the web server connects to (made 0660)\n"
    "  --tcp HOST:PORT      also listen on TCP; needs --web-servers or FCGI_WEB_SERVER_ADDRS\n"
    "  --web-servers LIST   the addresses (comma-separated) TCP connections may come from\n"
    "  --max-children N     requests served at once (default 16)\n"
    "  --timeout SECONDS    a request's time limit (default 300)\n"
    "  --max-params BYTES   the largest PARAMS stream of a request (default 65536)\n"
    "  --per-address N      requests of one client address (REMOTE_ADDR) served at once\n"
    "                       (default: half of --max-children, rounded up)\n"
    "  --backlog N          the listeners' backlog (default: net.core.somaxconn)\n"
    "  --help               this text\n";

// A positive number no larger than max, or -1.
long Number(const char* v, long max) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || n < 1 || n > max) return -1;
  return n;
}

// An address as velkwarm compares it: the text inet_ntop gives, an IPv4
// address mapped into IPv6 as plain IPv4. Empty when it is none.
std::string Normal(const struct sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const struct in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6))
      inet_ntop(AF_INET, &a6->s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, a6, text, sizeof text);
  }
  return text;
}

// Adds the addresses of a comma-separated list; false at one that is not
// an IPv4 or IPv6 address.
bool AddWebServers(const std::string& list, std::vector<std::string>* out) {
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    struct sockaddr_storage ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, item.c_str(), &v4->sin_addr) == 1) {
      ss.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, item.c_str(), &v6->sin6_addr) == 1) {
      ss.ss_family = AF_INET6;
    } else {
      Log("%s is not an IP address (in the list of web servers)", item);
      return false;
    }
    out->push_back(Normal(reinterpret_cast<sockaddr*>(&ss)));
  }
  return true;
}

// -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Settings* s, bool handed_over) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool known = a == "--modules" || a == "--socket" || a == "--tcp" || a == "--web-servers" ||
                 a == "--max-children" || a == "--timeout" || a == "--max-params" ||
                 a == "--backlog" || a == "--per-address";
    if (!known) {
      Log("unknown argument %s (see velkwarm --help)", a);
      return 2;
    }
    if (v == nullptr) {
      Log("%s needs a value", a);
      return 2;
    }
    ++i;
    long n = 0;
    if (a == "--modules") {
      s->modules_dir = v;
    } else if (a == "--socket") {
      s->socket_path = v;
    } else if (a == "--tcp") {
      s->tcp = v;
    } else if (a == "--web-servers") {
      if (!AddWebServers(v, &s->web_servers)) return 2;
    } else if ((n = Number(v, a == "--max-params" ? 1L << 24 : 1 << 20)) < 0) {
      Log("%s needs a positive number, not %s", a, v);
      return 2;
    } else if (a == "--max-children") {
      s->max_children = static_cast<int>(n);
    } else if (a == "--timeout") {
      s->timeout_s = static_cast<int>(n);
    } else if (a == "--max-params") {
      s->max_params = static_cast<size_t>(n);
    } else if (a == "--backlog") {
      s->backlog = static_cast<int>(n);
    } else if (a == "--per-address") {
      s->per_address = static_cast<int>(n);
    }
  }
  // The convention of FastCGI applications: the web servers' addresses in
  // the environment.
  if (const char* env = getenv("FCGI_WEB_SERVER_ADDRS")) {
    if (!AddWebServers(env, &s->web_servers)) return 2;
  }
  if (s->modules_dir.empty() || (s->socket_path.empty() && s->tcp.empty() && !handed_over)) {
    fputs(kUsage, stderr);
    return 2;
  }
  return -1;
}

// A request may be answered before the web server has sent all of it (a
// 404, a program that ended early, a broken request). Closing a TCP connection with unread
// data would reset it and could lose the answer: say that nothing more
// comes, and read what is still on the way for a moment, within the
// connection's deadline.
void Linger(int conn, long long deadline) {
  shutdown(conn, SHUT_WR);
  char sink[16384];
  for (int i = 0; i < 64; ++i) {
    struct pollfd p = {conn, POLLIN, 0};
    long long left = deadline - NowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(std::min(left, 100LL))) <= 0) return;
    if (read(conn, sink, sizeof sink) <= 0) return;
  }
}

// Whether a connection may be served: one over the Unix socket always (its
// mode says who may connect), one over TCP when it comes from a listed web
// server.
bool FromWebServer(const struct sockaddr_storage& peer, const Settings& settings) {
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return true;
  std::string from = Normal(reinterpret_cast<const sockaddr*>(&peer));
  for (const std::string& w : settings.web_servers)
    if (w == from) return true;
  return false;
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
      struct sockaddr_storage peer = {};
      socklen_t len = sizeof peer;
      int conn = accept4(ready[i].data.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (!FromWebServer(peer, settings)) {
        // Not a web server of the list: it gets nothing, not even an error.
        LogOnce("refused a connection from", Normal(reinterpret_cast<sockaddr*>(&peer)),
                "(not a listed web server; not logged again)");
        close(conn);
        continue;
      }
      // The time-out counts from here, and covers all of the connection.
      long long deadline = NowMs() + settings.timeout_s * 1000LL;
      if (!ServeConnection(conn, modules, settings, &spawner, &spare, deadline))
        Linger(conn, deadline);
      close(conn);
    }
  }
  StopSpare(&spawner, &spare);
  StopSpawner(&spawner);
  close(ep);
  return 0;
}

// The sockets a service manager handed over (LISTEN_PID, LISTEN_FDS: fds 3
// onwards, already bound and listening); their count, or -1 when they are
// unusable. The variables are not passed on.
int HandedOver() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  int n = 0;
  if (pid != nullptr && fds != nullptr && atol(pid) == static_cast<long>(getpid())) {
    n = static_cast<int>(Number(fds, 64));
    for (int fd = 3; n > 0 && fd < 3 + n; ++fd) {
      struct stat st;
      int listening = 0;
      socklen_t len = sizeof listening;
      if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
          getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        Log("descriptor %s of LISTEN_FDS is not a listening socket", std::to_string(fd));
        n = -1;
      }
    }
    if (n == 0) n = -1;
    if (n < 0) Log("LISTEN_FDS=%s is not a usable count of sockets", fds);
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return n;
}

// What velkwarm was started with beyond its listeners: every descriptor
// above 2 is closed (a launcher's files, a terminal, a socket of whoever
// started it must not reach a request), and 0 to 2 are kept open, on
// /dev/null where they were not, so that no socket becomes one of them.
void CloseInherited(int keep_up_to) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  if (close_range(static_cast<unsigned>(keep_up_to) + 1, ~0U, 0) == 0) return;
  // Kernels before 5.9.
  std::vector<int> open_fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > keep_up_to && fd != dirfd(d)) open_fds.push_back(fd);
    }
    closedir(d);
  }
  for (int fd : open_fds) close(fd);
}

int Serve(Settings settings, const Modules& modules, int handed_over) {
  std::vector<int> listeners;
  bool tcp = false;
  for (int fd = 3; fd < 3 + handed_over; ++fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp = tcp || ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
    listeners.push_back(fd);
  }
  tcp = tcp || !settings.tcp.empty();
  // Every local user can connect to a loopback address: over TCP only the
  // web servers named may be served.
  if (tcp && settings.web_servers.empty()) {
    Log("serving TCP needs the web servers' addresses (--web-servers or FCGI_WEB_SERVER_ADDRS)");
    return 1;
  }
  int backlog = Backlog(settings);
  if (!settings.socket_path.empty()) {
    int fd = ListenUnix(settings.socket_path, backlog);
    if (fd < 0) return 1;
    listeners.push_back(fd);
  }
  if (!settings.tcp.empty()) {
    int fd = ListenTcp(settings.tcp, backlog);
    if (fd < 0) return 1;
    listeners.push_back(fd);
  }
  InitLogOnce();
  if (!MakeShares(&settings)) return 1;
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
    pid_t server = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // A relay ends with the server (even one killed by SIGKILL), and its
      // spare with it: no relay goes on serving the socket on its own.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != server) _exit(0);
      close(sfd);
      Settings mine = settings;
      mine.relay = slot;
      _exit(Relay(listeners, modules, mine, mask));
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
        ClearShare(settings, i);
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
  int handed_over = warm::HandedOver();
  warm::CloseInherited(2 + (handed_over > 0 ? handed_over : 0));
  if (handed_over < 0) return 1;
  warm::Settings settings;
  int status = warm::ParseArgs(argc, argv, &settings, handed_over > 0);
  if (status >= 0) return status;
  warm::Modules modules;
  if (!warm::LoadModules(settings.modules_dir, &modules)) return 1;
  return warm::Serve(settings, modules, handed_over);
}
