// The warm server as a web server speaks to it: FastCGI over its Unix
// socket, with test modules that echo, keep process-wide state, crash and
// hang. Every request must run in a process of its own, forked from the
// server's pristine state, and the server must not keep anything of it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fcgi.h"
#include "support/memory.h"
#include "support/root.h"

namespace {

// AddressSanitizer keeps freed blocks in quarantine, so the resident size of
// a sanitized server grows whatever it keeps; its leak check covers that.
#ifdef VT_ADDRESS_SANITIZER
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Reply {
  bool complete = false;  // an END_REQUEST arrived
  uint32_t app_status = 0;
  std::string out, err;
  std::string Status() const {  // "" when the program set none
    size_t at = out.find("Status: ");
    return at == 0 ? out.substr(8, 3) : std::string();
  }
  std::string Body() const {
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : out.substr(at + 4);
  }
};

class Server {
 public:
  Server(const std::string& modules, std::vector<std::string> extra = {}) {
    dir_ = root_.dir();
    socket_ = dir_ + "/warm.sock";
    err_file_ = dir_ + "/server.err";
    std::vector<std::string> args = {VELKTEST_WARM_SERVER, "--modules", modules, "--socket",
                                     socket_};
    for (auto& e : extra) args.push_back(e);
    // A request may be answered (and its connection closed) before the
    // client has sent all of its body: such a write fails, never kills.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
      // Gone with the test, and holding none of its output streams.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      FILE* f = freopen(err_file_.c_str(), "w", stderr);
      (void)f;
      dup2(2, 1);
      // Under AddressSanitizer a crash must stay a signal, as without it:
      // the requests' processes are forks of the server and keep its options.
      std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
      // Freed memory is reused at once, not held in quarantine: the relays'
      // memory is measured below.
      setenv("ASAN_OPTIONS",
             (asan + (asan.empty() ? "" : ":") +
              "handle_segv=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
                 .c_str(),
             1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Ready once the socket accepts, or gone when the server refused to start.
    for (int i = 0; i < 500 && !Connectable(); ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  int exit_status() const { return exit_status_; }
  pid_t pid() const { return pid_; }
  const std::string& socket_path() const { return socket_; }
  std::string Errors() const { return vt::ReadFile(err_file_); }
  const vt::TempRoot& root() const { return root_; }

  int Connect() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One whole request; the body is sent in one STDIN stream.
  Reply Request(const std::string& script, const std::string& query, const std::string& body = "",
                int wait_s = 20) const {
    Reply r;
    int fd = Connect();
    if (fd < 0) return r;
    std::string begin(8, '\0');
    begin[1] = FCGI_RESPONDER;
    std::string params;
    std::map<std::string, std::string> env = {{"SCRIPT_NAME", script},
                                              {"QUERY_STRING", query},
                                              {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
                                              {"CONTENT_LENGTH", std::to_string(body.size())},
                                              {"REMOTE_ADDR", "127.0.0.1"},
                                              {"VELKCGI_ROOT", root_.dir()}};
    for (auto& [k, v] : env) warm::EncodePair(k, v, &params);
    // The server may answer (and close) before it has read all of the
    // body, as FastCGI allows: what it sent is read all the same.
    bool sent = warm::WriteStream(fd, FCGI_BEGIN_REQUEST, 1, begin) &&
                warm::WriteStream(fd, FCGI_PARAMS, 1, params) &&
                warm::WriteStream(fd, FCGI_PARAMS, 1, "");
    if (sent && (body.empty() || warm::WriteStream(fd, FCGI_STDIN, 1, body)))
      warm::WriteStream(fd, FCGI_STDIN, 1, "");
    warm::RecordReader reader(fd);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    while (sent && !r.complete && std::chrono::steady_clock::now() < until) {
      warm::Record rec;
      while (reader.Next(&rec)) {
        if (rec.type == FCGI_STDOUT) r.out += rec.content;
        if (rec.type == FCGI_STDERR) r.err += rec.content;
        if (rec.type == FCGI_END_REQUEST && rec.content.size() >= 4) {
          const unsigned char* c = reinterpret_cast<const unsigned char*>(rec.content.data());
          r.app_status = (c[0] << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
          r.complete = true;
        }
      }
      struct pollfd p = {fd, POLLIN, 0};
      if (!r.complete && (poll(&p, 1, 200) < 0 || ((p.revents & POLLIN) && reader.Fill() <= 0)))
        break;
    }
    close(fd);
    return r;
  }

 private:
  bool Connectable() const {
    int fd = Connect();
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  vt::TempRoot root_;
  std::string dir_, socket_, err_file_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

std::string ModulesFor(mode_t mode = 0755) {
  static vt::TempRoot* keep = new vt::TempRoot();  // outlives the servers of the test
  std::string dir = keep->dir() + "/m" + std::to_string(mode) + "." + std::to_string(getpid());
  vt::MkdirP(dir);
  vt::Sh("cp " + std::string(VELKTEST_WARM_MODULES) + "/*.so '" + dir + "'");
  chmod(dir.c_str(), mode);
  return dir;
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The children of a process: their ids and states ('Z': a zombie).
std::map<pid_t, char> Children(pid_t pid) {
  std::map<pid_t, char> kids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      size_t close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      if (ppid == pid) kids[atoi(e->d_name)] = state;
    }
    closedir(d);
  }
  return kids;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(WarmServer, RequestReachesTheProgramAsACgiRequest) {
  Server s(ModulesFor());
  ASSERT_TRUE(s.running()) << s.Errors();
  std::string body(200000, 'b');  // more than one record and one pipe's worth
  Reply r = s.Request("/echo.cgi", "a=1&b=2", body);
  ASSERT_TRUE(r.complete) << s.Errors();
  EXPECT_EQ(3u, r.app_status);
  EXPECT_EQ("argc=1 method=POST query=a=1&b=2 argv0=echo\n" + body, r.Body());

  Reply missing = s.Request("/nothing.cgi", "");
  ASSERT_TRUE(missing.complete);
  EXPECT_EQ("404", missing.Status());
}

TEST(WarmServer, NoRequestSeesAnotherRequestsProcessState) {
  Server s(ModulesFor());
  ASSERT_TRUE(s.running()) << s.Errors();
  Reply first = s.Request("/state.cgi", "change=1&enable_velk_token=yes");
  ASSERT_TRUE(first.complete) << s.Errors();
  std::string euid = std::to_string(geteuid());
  std::string pristine = "calls=0 token=0 leftover=- euid=" + euid + "\n";
  ASSERT_EQ(0u, first.Body().find(pristine)) << first.Body();
  // The first request did change its own process...
  std::string changed =
      "changed: calls=1 token=1 euid=" + std::string(geteuid() == 0 ? "65534" : euid);
  EXPECT_NE(std::string::npos, first.Body().find(changed)) << first.Body();
  // ...and the next ones start from the server's state again.
  for (int i = 0; i < 3; ++i) {
    Reply next = s.Request("/state.cgi", "");
    ASSERT_TRUE(next.complete);
    EXPECT_EQ(pristine, next.Body());
  }
}

TEST(WarmServer, AFaultyProgramEndsOnlyItsOwnRequest) {
  Server s(ModulesFor(), {"--timeout", "1"});
  ASSERT_TRUE(s.running()) << s.Errors();
  Reply crash = s.Request("/fault.cgi", "crash");
  ASSERT_TRUE(crash.complete);
  EXPECT_EQ("500", crash.Status());
  EXPECT_NE(std::string::npos, crash.err.find("signal 11")) << crash.err;

  Reply late = s.Request("/fault.cgi", "late");
  ASSERT_TRUE(late.complete);
  EXPECT_EQ("part of it", late.Body());  // the status already went out
  EXPECT_EQ(128u + SIGSEGV, late.app_status);

  Reply hang = s.Request("/fault.cgi", "hang");
  ASSERT_TRUE(hang.complete);
  EXPECT_EQ("504", hang.Status());
  EXPECT_NE(std::string::npos, hang.err.find("timed out"));

  Reply fine = s.Request("/fault.cgi", "");
  ASSERT_TRUE(fine.complete);
  EXPECT_EQ("fine\n", fine.Body());
  EXPECT_TRUE(s.running());
}

TEST(WarmServer, ThousandRequestsLeaveNothingInTheServer) {
  Server s(ModulesFor(), {"--max-children", "4"});
  ASSERT_TRUE(s.running()) << s.Errors();
  std::atomic<int> complete{0};
  auto requests = [&](int per_client) {
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([&] {
        for (int i = 0; i < per_client; ++i)
          if (s.Request("/echo.cgi", "n=" + std::to_string(i), "body").complete) ++complete;
      });
    for (auto& c : clients) c.join();
  };
  // The first requests let every relay take some (its buffers are made
  // then); what it keeps is measured over the rest.
  requests(25);
  // The server's children are its relays, which fork the requests' processes.
  const std::map<pid_t, char> relays = Children(s.pid());
  ASSERT_EQ(4u, relays.size());
  std::map<pid_t, std::pair<int, long>> before;
  for (const auto& [pid, state] : relays) before[pid] = {OpenDescriptors(pid), RssKiB(pid)};
  const int fds = OpenDescriptors(s.pid());
  const long rss = RssKiB(s.pid());
  requests(100);
  EXPECT_EQ(1000, complete.load());
  // The same relays, none a zombie, each with every request's process
  // reaped (what stays is its one spare, waiting for the next request), and
  // nothing kept of the requests in the server or its relays.
  std::map<pid_t, char> now = Children(s.pid());
  ASSERT_EQ(relays.size(), now.size());
  for (const auto& [pid, state] : now) {
    ASSERT_EQ(1u, before.count(pid)) << "a relay was replaced";
    EXPECT_NE('Z', state);
    std::map<pid_t, char> left;
    for (int i = 0; i < 200 && (left = Children(pid)).size() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1u, left.size()) << left.size() << " processes under relay " << pid;
    EXPECT_EQ('S', left.begin()->second) << "the spare of relay " << pid;
    EXPECT_EQ(before[pid].first, OpenDescriptors(pid)) << "relay " << pid;
    if (!kAddressSanitizer) {
      EXPECT_LE(RssKiB(pid) - before[pid].second, 256) << "relay " << pid << " memory grew";
    }
  }
  EXPECT_EQ(fds, OpenDescriptors(s.pid()));
  if (!kAddressSanitizer) {
    EXPECT_LE(RssKiB(s.pid()) - rss, 256) << "server memory grew";
  }
}

TEST(WarmServer, RefusesModulesOthersCanWrite) {
  Server s(ModulesFor(0777));
  EXPECT_FALSE(s.running());
  EXPECT_EQ(1, s.exit_status());
  EXPECT_NE(std::string::npos, s.Errors().find("writable by no one else")) << s.Errors();
}

TEST(WarmServer, SocketIsForOwnerAndGroupOnly) {
  Server s(ModulesFor());
  ASSERT_TRUE(s.running()) << s.Errors();
  struct stat st;
  ASSERT_EQ(0, lstat(s.socket_path().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0660u, st.st_mode & 0777);
}

}  // namespace
