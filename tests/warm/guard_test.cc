// What the warm server lets reach a request and who may reach it: the
// environment a request's process gets, the bound on a request's
// parameters, the web servers a TCP connection may come from, what the
// process inherits from whoever started the server, floods of connections,
// and the server's processes when it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "warm_server.h"

namespace {

using warmtest::Children;
using warmtest::ModulesFor;
using warmtest::Reply;
using warmtest::Server;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the probe module reported: its environment, descriptors and the
// signals it does not take by default.
struct Probe {
  std::map<std::string, std::string> env;
  std::set<int> fds, handled, blocked;
};

Probe Parse(const std::string& body) {
  Probe p;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("env ", 0) == 0) {
      size_t eq = line.find('=');
      p.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    } else if (line.rfind("fd ", 0) == 0) {
      p.fds.insert(std::stoi(line.substr(3)));
    } else if (line.rfind("handled ", 0) == 0) {
      p.handled.insert(std::stoi(line.substr(8)));
    } else if (line.rfind("blocked ", 0) == 0) {
      p.blocked.insert(std::stoi(line.substr(8)));
    }
  }
  return p;
}

Pairs ProbeRequest(Pairs extra = {}) {
  Pairs params = {{"SCRIPT_NAME", "/probe.cgi"},
                  {"REQUEST_METHOD", "GET"},
                  {"QUERY_STRING", ""},
                  {"REMOTE_ADDR", "127.0.0.1"}};
  for (auto& e : extra) params.push_back(e);
  return params;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(WarmGuard, OnlyCgiVariablesOfTheRequestReachTheProgram) {
  Server s(ModulesFor(), {}, {"PATH=/usr/bin:/bin", "HTTPS=server-side", "VELKCGI_LOG=/dev/null"});
  ASSERT_TRUE(s.running()) << s.Errors();
  struct Case {
    const char* name;
    const char* sent;
    const char* expected;  // nullptr: not in the program's environment
  };
  const std::string root = s.root().dir();
  const Case cases[] = {
      // The loader's, the library's and the server's own settings: never
      // the request's to choose.
      {"LD_PRELOAD", "/tmp/evil.so", nullptr},
      {"LD_LIBRARY_PATH", "/tmp/evil", nullptr},
      {"VELK_SLICE_TMP_FILE", "/etc/shadow", nullptr},
      {"VELKCGI_ROOT", "/tmp/evil-root", root.c_str()},
      {"VELKCGI_LOG", "/tmp/evil.log", "/dev/null"},
      {"PATH", "/tmp/evil", "/usr/bin:/bin"},
      {"GCONV_PATH", "/tmp/evil", nullptr},
      {"FCGI_WEB_SERVER_ADDRS", "0.0.0.0", nullptr},
      {"HTTP_PROXY", "http://evil:8080", nullptr},  // a "Proxy:" header
      {"HTTP_X-ODD", "1", nullptr},
      {"http_cookie", "id=lower", nullptr},
      // The request's own.
      {"HTTP_COOKIE", "id=abc", "id=abc"},
      {"HTTP_X_VELK_TOKEN", "t0k", "t0k"},
      {"REQUEST_URI", "/probe.cgi?x", "/probe.cgi?x"},
      {"SCRIPT_FILENAME", "/var/www/probe.cgi", "/var/www/probe.cgi"},
      {"REMOTE_PORT", "40000", "40000"},
      {"CONTENT_TYPE", "text/plain", "text/plain"},
  };
  Pairs extra;
  for (const Case& c : cases) extra.emplace_back(c.name, c.sent);
  for (int round = 0; round < 2; ++round) {
    Reply r = s.Send(ProbeRequest(extra));
    ASSERT_TRUE(r.complete) << s.Errors();
    Probe p = Parse(r.Body());
    for (const Case& c : cases) {
      auto found = p.env.find(c.name);
      if (c.expected == nullptr)
        EXPECT_EQ(p.env.end(), found) << c.name << "=" << found->second;
      else
        EXPECT_EQ(c.expected, found == p.env.end() ? "(unset)" : found->second) << c.name;
    }
    // The server's HTTPS is not a request's: this one did not send it.
    EXPECT_EQ(0u, p.env.count("HTTPS"));
  }
  // Each dropped name is logged, once, whichever relay met it.
  std::string log = s.Errors();
  for (const char* name : {"LD_PRELOAD", "VELK_SLICE_TMP_FILE", "HTTP_PROXY", "HTTP_X-ODD"})
    EXPECT_EQ(1u, Count(log, std::string("dropped the request parameter ") + name + " "))
        << name << " in:\n"
        << log;
  EXPECT_EQ(0u, Count(log, "parameter HTTP_COOKIE ")) << log;
}

TEST(WarmGuard, ARequestsParametersAreBounded) {
  struct Case {
    std::vector<std::string> args;
    size_t cookie;  // bytes of one parameter's value
    bool refused;
  };
  const Case cases[] = {
      {{}, 60000, false},
      {{}, 70000, true},  // more than one record's worth: the whole stream counts
      {{}, 1 << 20, true},
      {{"--max-params", "1024"}, 900, false},
      {{"--max-params", "1024"}, 1100, true},
  };
  for (const Case& c : cases) {
    Server s(ModulesFor(), c.args);
    ASSERT_TRUE(s.running()) << s.Errors();
    Reply r = s.Send(ProbeRequest({{"HTTP_COOKIE", std::string(c.cookie, 'c')}}));
    ASSERT_TRUE(r.complete) << c.cookie << " " << s.Errors();
    if (c.refused) {
      EXPECT_EQ("431", r.Status()) << c.cookie;
      EXPECT_EQ(std::string::npos, r.out.find("env ")) << "the program ran";
    } else {
      EXPECT_EQ(std::string(c.cookie, 'c'), Parse(r.Body()).env["HTTP_COOKIE"]);
    }
  }
}

// A loopback port no one listens on (the kernel's choice).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Connects from the loopback address from to 127.0.0.1:port.
int ConnectTcp(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in src = {}, dst = {};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(WarmGuard, TcpServesOnlyTheListedWebServers) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  // The list as FastCGI applications take it, from the environment.
  Server s(ModulesFor(), {"--tcp", "127.0.0.1:" + std::to_string(port)},
           {"FCGI_WEB_SERVER_ADDRS=127.0.0.1,::1"});
  ASSERT_TRUE(s.running()) << s.Errors();
  struct Case {
    const char* from;
    bool served;
  };
  // Any local user can connect from any loopback address: only the listed
  // one is the web server.
  for (const Case& c :
       {Case{"127.0.0.2", false}, Case{"127.0.0.1", true}, Case{"127.0.0.3", false}}) {
    int fd = ConnectTcp(c.from, port);
    ASSERT_GE(fd, 0) << c.from << ": " << strerror(errno);
    Reply r = Server::Exchange(fd, ProbeRequest());
    close(fd);
    if (c.served) {
      EXPECT_TRUE(r.complete) << c.from;
      EXPECT_EQ("127.0.0.1", Parse(r.Body()).env["REMOTE_ADDR"]);
    } else {
      EXPECT_TRUE(r.closed) << c.from << " was not closed";
      EXPECT_EQ("", r.out + r.err) << c.from << " got an answer";
      EXPECT_FALSE(r.complete) << c.from;
    }
  }
  EXPECT_EQ(1u, Count(s.Errors(), "refused a connection from 127.0.0.2 ")) << s.Errors();
}

TEST(WarmGuard, RefusesToStartWithoutWhatItNeeds) {
  struct Case {
    std::vector<std::string> args, env;
    int status;
    const char* says;
  };
  const std::string tcp = "127.0.0.1:" + std::to_string(FreePort());
  const Case cases[] = {
      {{"--tcp", tcp}, {}, 1, "needs the web servers' addresses"},
      {{"--tcp", tcp, "--web-servers", "web.example"}, {}, 2, "is not an IP address"},
      {{}, {"FCGI_WEB_SERVER_ADDRS=127.0.0.1,nonsense"}, 2, "nonsense is not an IP address"},
      {{"--max-params", "0"}, {}, 2, "needs a positive number"},
      {{"--max-children", "8x"}, {}, 2, "needs a positive number"},
      {{"--bogus"}, {}, 2, "unknown argument --bogus"},
  };
  for (const Case& c : cases) {
    Server s(ModulesFor(), c.args, c.env);
    EXPECT_FALSE(s.running()) << c.says;
    EXPECT_EQ(c.status, s.exit_status()) << c.says;
    EXPECT_NE(std::string::npos, s.Errors().find(c.says)) << s.Errors();
  }
}

TEST(WarmGuard, HelpGivesTheUsage) {
  std::string out;
  if (FILE* f =
          popen((std::string(VELKTEST_WARM_SERVER) + " --help; echo status=$?").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
  }
  EXPECT_NE(std::string::npos, out.find("usage: velkwarm --modules DIR")) << out;
  EXPECT_NE(std::string::npos, out.find("--web-servers")) << out;
  EXPECT_NE(std::string::npos, out.find("status=0")) << out;
}

TEST(WarmGuard, ARequestInheritsNoDescriptorOrSignalOfTheLauncher) {
  // What a careless launcher leaves: an open file, ignored and blocked
  // signals (both survive exec).
  int stray = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(stray, 3);
  struct sigaction ign = {}, old_hup = {}, old_usr2 = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &old_hup);
  sigaction(SIGUSR2, &ign, &old_usr2);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &old_mask);
  Server s(ModulesFor());
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  close(stray);
  ASSERT_TRUE(s.running()) << s.Errors();

  Reply r = s.Send(ProbeRequest());
  ASSERT_TRUE(r.complete) << s.Errors();
  Probe p = Parse(r.Body());
  EXPECT_EQ((std::set<int>{0, 1, 2}), p.fds) << r.Body();
  // As a program started by exec from a clean parent: SIGHUP and SIGINT
  // (ignored by the relays) included.
  EXPECT_EQ(std::set<int>{}, p.handled) << r.Body();
  EXPECT_EQ(std::set<int>{}, p.blocked) << r.Body();
}

// Connections made at once (without waiting, as lighttpd connects), then a
// request on each; the answers' statuses, "-" for none.
std::map<std::string, int> Flood(const std::string& socket_path, int n) {
  std::map<std::string, int> statuses;
  std::vector<int> fds;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fds.push_back(fd);
    } else {
      ++statuses["refused"];  // what lighttpd answers with 500
      if (fd >= 0) close(fd);
    }
  }
  // Every request is sent at once, as a web server passes on the requests
  // of its clients; the answers are read as they come.
  for (size_t i = 0; i < fds.size(); ++i) {
    fcntl(fds[i], F_SETFL, 0);
    Server::SendRequest(fds[i], {{"SCRIPT_NAME", "/echo.cgi"},
                                 {"REQUEST_METHOD", "GET"},
                                 {"QUERY_STRING", "n=" + std::to_string(i)}});
  }
  std::vector<std::thread> clients;
  std::vector<Reply> replies(fds.size());
  const size_t per = (fds.size() + 7) / 8;
  for (size_t t = 0; t * per < fds.size(); ++t)
    clients.emplace_back([&, t] {
      for (size_t i = t * per; i < fds.size() && i < (t + 1) * per; ++i) {
        replies[i] = Server::ReadReply(fds[i], 120);
        close(fds[i]);
      }
    });
  for (auto& c : clients) c.join();
  for (const Reply& r : replies)
    ++statuses[!r.complete ? "-" : r.Status().empty() ? "200" : r.Status()];
  return statuses;
}

TEST(WarmGuard, AThousandConnectionsAtOnceAreAllServed) {
  long somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  if (somaxconn < 1000) GTEST_SKIP() << "net.core.somaxconn is " << somaxconn;
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 1200u);
  // All of them come from one client: it may use the whole pool.
  Server s(ModulesFor(), {"--max-children", "8", "--per-address", "8"});
  ASSERT_TRUE(s.running()) << s.Errors();
  std::map<std::string, int> statuses = Flood(s.socket_path(), 1000);
  EXPECT_EQ((std::map<std::string, int>{{"200", 1000}}), statuses);
}

bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST(WarmGuard, AKilledServerTakesItsRelaysAndSparesWithIt) {
  Server s(ModulesFor(), {"--max-children", "3"});
  ASSERT_TRUE(s.running()) << s.Errors();
  ASSERT_TRUE(s.Request("/echo.cgi", "").complete);
  // Every process below the server: its relays, what they fork, and the
  // spare each has waiting (made while the relay waits).
  std::vector<pid_t> left;
  for (int i = 0; i < 500; ++i) {
    left.clear();
    std::vector<pid_t> parents = {s.pid()};
    while (!parents.empty()) {
      pid_t p = parents.back();
      parents.pop_back();
      for (const auto& [kid, state] : Children(p)) {
        left.push_back(kid);
        parents.push_back(kid);
      }
    }
    if (left.size() >= 9) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Three relays, each with its spawner and spare.
  ASSERT_EQ(9u, left.size());
  kill(s.pid(), SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> still;
    for (pid_t p : left)
      if (!Gone(p)) still.push_back(p);
    left.swap(still);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the server still run";
  // With none of them left the socket is free again for a new server.
  Server again(ModulesFor(), {"--socket", s.socket_path()});
  EXPECT_TRUE(again.running()) << again.Errors();
}

TEST(WarmGuard, ASocketStillServedIsNotTakenOver) {
  Server first(ModulesFor());
  ASSERT_TRUE(first.running()) << first.Errors();
  Server second(ModulesFor(), {"--socket", first.socket_path()});
  EXPECT_TRUE(second.Ended(20));
  EXPECT_EQ(1, second.exit_status());
  EXPECT_NE(std::string::npos, second.Errors().find("is still served")) << second.Errors();
  EXPECT_TRUE(first.Request("/echo.cgi", "").complete);
}

}  // namespace

namespace {

// Starts velkwarm the way a service manager does: the socket made, bound
// and listening by the launcher, handed over as descriptor 3 with
// LISTEN_FDS and LISTEN_PID; no --socket.
pid_t StartHandedOver(int listener, const std::string& modules, const std::string& root,
                      const std::string& err) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(e, 2);
    dup2(listener, 3);  // dup2 clears close-on-exec
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDNAMES", "velkwarm.socket", 1);
    setenv("VELKCGI_ROOT", root.c_str(), 1);
    execl(VELKTEST_WARM_SERVER, VELKTEST_WARM_SERVER, "--modules", modules.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

TEST(WarmGuard, ServesTheSocketsHandedOver) {
  vt::TempRoot root;
  const std::string path = root.dir() + "/activated.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, SOMAXCONN));
  pid_t pid = StartHandedOver(listener, ModulesFor(), root.dir(), root.dir() + "/server.err");
  close(listener);
  ASSERT_GT(pid, 0);
  // The socket was listening before the server started: the request waits
  // in its backlog until a relay takes it.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  Reply r = Server::Exchange(fd, ProbeRequest());
  close(fd);
  EXPECT_TRUE(r.complete) << vt::ReadFile(root.dir() + "/server.err");
  Probe p = Parse(r.Body());
  // The handover is not passed on, and the socket is not a request's.
  EXPECT_EQ((std::set<int>{0, 1, 2}), p.fds) << r.Body();
  for (const char* name : {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"})
    EXPECT_EQ(0u, p.env.count(name)) << name;
  EXPECT_EQ(root.dir(), p.env["VELKCGI_ROOT"]);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The socket is the launcher's: the server leaves it in place.
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st));
}

TEST(WarmGuard, AHandedOverTcpSocketNeedsTheWebServers) {
  vt::TempRoot root;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 16));
  const std::string err = root.dir() + "/server.err";
  pid_t pid = StartHandedOver(listener, ModulesFor(), root.dir(), err);
  close(listener);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(std::string::npos, vt::ReadFile(err).find("needs the web servers' addresses"))
      << vt::ReadFile(err);
}

}  // namespace
