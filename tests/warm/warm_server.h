// The warm server as a web server speaks to it, for the tests of tests/warm/:
// a velkwarm started on a socket of its own root, a FastCGI client, and
// looks at the server's processes through /proc.
#pragma once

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

namespace warmtest {

// AddressSanitizer keeps freed blocks in quarantine, so the resident size of
// a sanitized server grows whatever it keeps; its leak check covers that.
#ifdef VT_ADDRESS_SANITIZER
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Reply {
  bool complete = false;  // an END_REQUEST arrived
  bool closed = false;    // the server closed the connection (or reset it)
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
  // extra: more arguments; env: NAME=VALUE settings of the server's own
  // environment (the test root is always there).
  Server(const std::string& modules, std::vector<std::string> extra = {},
         std::vector<std::string> env = {}) {
    dir_ = root_.dir();
    socket_ = dir_ + "/warm.sock";
    err_file_ = dir_ + "/server.err";
    // A --socket of extra replaces the server's own.
    for (size_t i = 0; i + 1 < extra.size(); ++i)
      if (extra[i] == "--socket") socket_ = extra[i + 1];
    std::vector<std::string> args = {VELKTEST_WARM_SERVER, "--modules", modules};
    if (socket_ == dir_ + "/warm.sock") args.insert(args.end(), {"--socket", socket_});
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
      setenv("VELKCGI_ROOT", root_.dir().c_str(), 1);
      for (auto& e : env) putenv(e.data());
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
  // Waits up to wait_s for the server to end by itself; true when it did.
  bool Ended(int wait_s) {
    for (int i = 0; pid_ > 0 && i < wait_s * 100; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        pid_ = -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return pid_ <= 0;
  }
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
    return Send({{"SCRIPT_NAME", script},
                 {"QUERY_STRING", query},
                 {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
                 {"CONTENT_LENGTH", std::to_string(body.size())},
                 {"REMOTE_ADDR", "127.0.0.1"}},
                body, wait_s);
  }

  // A request with these parameters, over a new connection.
  Reply Send(const std::vector<std::pair<std::string, std::string>>& env,
             const std::string& body = "", int wait_s = 20) const {
    int fd = Connect();
    if (fd < 0) return Reply();
    Reply r = Exchange(fd, env, body, wait_s);
    close(fd);
    return r;
  }

  // Sends a request on fd and reads its answer (fd stays open).
  static Reply Exchange(int fd, const std::vector<std::pair<std::string, std::string>>& env,
                        const std::string& body = "", int wait_s = 20) {
    SendRequest(fd, env, body);
    return ReadReply(fd, wait_s);
  }

  // Writes a whole request (id 1) on fd; false when a write failed.
  static bool SendRequest(int fd, const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& body = "") {
    std::string begin(8, '\0');
    begin[1] = FCGI_RESPONDER;
    std::string params;
    for (auto& [k, v] : env) warm::EncodePair(k, v, &params);
    // The server may answer (and close) before it has read all of the
    // body, as FastCGI allows: what it sent is read all the same.
    bool sent = warm::WriteStream(fd, FCGI_BEGIN_REQUEST, 1, begin) &&
                warm::WriteStream(fd, FCGI_PARAMS, 1, params) &&
                warm::WriteStream(fd, FCGI_PARAMS, 1, "");
    return sent && (body.empty() || warm::WriteStream(fd, FCGI_STDIN, 1, body)) &&
           warm::WriteStream(fd, FCGI_STDIN, 1, "");
  }

  // Reads the answer to a request on fd, for up to wait_s.
  static Reply ReadReply(int fd, int wait_s = 20) {
    Reply r;
    warm::RecordReader reader(fd);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    while (!r.complete && std::chrono::steady_clock::now() < until) {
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
      if (r.complete) break;
      if (poll(&p, 1, 200) < 0) break;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && reader.Fill() <= 0) {
        r.closed = true;
        break;
      }
    }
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

inline std::string ModulesFor(mode_t mode = 0755) {
  static vt::TempRoot* keep = new vt::TempRoot();  // outlives the servers of the test
  std::string dir = keep->dir() + "/m" + std::to_string(mode) + "." + std::to_string(getpid());
  vt::MkdirP(dir);
  vt::Sh("cp " + std::string(VELKTEST_WARM_MODULES) + "/*.so '" + dir + "'");
  chmod(dir.c_str(), mode);
  return dir;
}

inline int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The children of a process: their ids and states ('Z': a zombie).
inline std::map<pid_t, char> Children(pid_t pid) {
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

inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace warmtest
