#include "request.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/write_all.h"
#include "fcgi.h"

extern char** environ;

namespace warm {

using velk::WriteAll;
namespace {

int MsLeft(long long deadline) {
  long long left = deadline - NowMs();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Writes all of data to the web server's connection by the deadline: a
// client that does not read holds the relay no longer. False when the
// connection broke or the deadline passed (once it has passed, only what
// the socket takes at once is written).
bool SendBy(int conn, std::string_view data, long long deadline) {
  while (!data.empty()) {
    ssize_t w = send(conn, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    struct pollfd p = {conn, POLLOUT, 0};
    int left = MsLeft(deadline);
    if (left == 0) return false;
    int rc = poll(&p, 1, left);
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0) return false;
  }
  return true;
}

bool SendStream(int conn, int type, int id, std::string_view data, long long deadline) {
  std::string records;
  AppendStream(&records, type, id, data);
  return SendBy(conn, records, deadline);
}

bool SendEndRequest(int conn, int id, uint32_t app_status, int protocol_status,
                    long long deadline) {
  std::string record;
  AppendEndRequest(&record, id, app_status, protocol_status);
  return SendBy(conn, record, deadline);
}

// Answers a management record (request id 0); false when the answer could
// not be written by the deadline.
bool AnswerManagement(int conn, const Record& r, const Settings& settings, long long deadline) {
  if (r.type != FCGI_GET_VALUES) {
    std::string body(8, '\0');
    body[0] = static_cast<char>(r.type);
    return SendStream(conn, FCGI_UNKNOWN_TYPE, 0, body, deadline);
  }
  Params asked;
  std::string out;
  if (!DecodePairs(r.content, &asked)) return true;
  for (const auto& [name, unused] : asked) {
    if (name == FCGI_MAX_CONNS || name == FCGI_MAX_REQS)
      EncodePair(name, std::to_string(settings.max_children), &out);
    else if (name == FCGI_MPXS_CONNS)
      EncodePair(name, "0", &out);
  }
  return SendStream(conn, FCGI_GET_VALUES_RESULT, 0, out, deadline);
}

// The keys LogOnce has met, as 64-bit hashes, in memory shared by every
// process of the server; the last slot says that the table is full.
constexpr size_t kLogSlots = 1024;
std::atomic<uint64_t>* g_logged = nullptr;
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

uint64_t Hash(std::string_view what, std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (std::string_view part : {what, std::string_view("\0", 1), key})
    for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
  return h == 0 ? 1 : h;
}

// True the first time (what, key) is met; false afterwards and once the
// table is full.
bool FirstTime(std::string_view what, std::string_view key) {
  uint64_t h = Hash(what, key);
  for (size_t i = 0; i < kLogSlots - 1; ++i) {
    std::atomic<uint64_t>& slot = g_logged[(h + i) % (kLogSlots - 1)];
    uint64_t seen = 0;
    if (slot.compare_exchange_strong(seen, h)) return true;
    if (seen == h) return false;
  }
  uint64_t was = 0;
  if (g_logged[kLogSlots - 1].compare_exchange_strong(was, 1))
    fprintf(stderr, "velkwarm: too many different names to log; no more are logged\n");
  return false;
}

}  // namespace

void InitLogOnce() {
  void* p = mmap(nullptr, kLogSlots * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) g_logged = static_cast<std::atomic<uint64_t>*>(p);  // zeroed: all empty
}

void LogOnce(const char* what, std::string_view key, const char* why) {
  if (g_logged == nullptr || !FirstTime(what, key)) return;
  std::string shown;
  for (unsigned char c : key.substr(0, 64)) shown.push_back(c > 0x20 && c < 0x7f ? c : '?');
  if (key.size() > 64) shown += "...";
  fprintf(stderr, "velkwarm: %s %s %s\n", what, shown.c_str(), why);
}

bool FromRequest(std::string_view name) {
  // RFC 3875's meta-variables, then what lighttpd, nginx and Apache add
  // that the library or its programs read.
  static const char* const kNames[] = {
      "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",   "GATEWAY_INTERFACE",
      "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING",   "REMOTE_ADDR",
      "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_USER",    "REQUEST_METHOD",
      "SCRIPT_NAME",     "SERVER_NAME",     "SERVER_PORT",    "SERVER_PROTOCOL",
      "SERVER_SOFTWARE", "DOCUMENT_ROOT",   "DOCUMENT_URI",   "HTTPS",
      "REDIRECT_STATUS", "REMOTE_PORT",     "REQUEST_SCHEME", "REQUEST_URI",
      "SCRIPT_FILENAME", "SERVER_ADDR",
  };
  for (const char* n : kNames)
    if (name == n) return true;
  // A request header, as web servers name them (upper case, '-' as '_').
  // "Proxy:" is not let through as HTTP_PROXY, which HTTP clients the
  // programs start would take for their proxy setting.
  if (name.size() <= 5 || name.substr(0, 5) != "HTTP_" || name == "HTTP_PROXY") return false;
  for (char c : name.substr(5))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

ReadResult ReadRequest(int conn, RecordReader* reader, const Settings& settings, Request* req) {
  // The request's whole time-out also bounds its header.
  long long deadline = NowMs() + std::min(settings.header_timeout_s, settings.timeout_s) * 1000LL;
  bool begun = false;
  std::string params;
  for (;;) {
    Record r;
    while (reader->Next(&r)) {
      if (r.request_id == FCGI_NULL_REQUEST_ID) {
        if (!AnswerManagement(conn, r, settings, deadline)) return ReadResult::kGone;
        continue;
      }
      if (r.type == FCGI_BEGIN_REQUEST && !begun && r.content.size() >= 8) {
        begun = true;
        req->id = r.request_id;
        req->role = (static_cast<unsigned char>(r.content[0]) << 8) |
                    static_cast<unsigned char>(r.content[1]);
      } else if (!begun || r.request_id != req->id) {
        // Another request on this connection: this server takes one at a time.
        if (r.type == FCGI_BEGIN_REQUEST &&
            !SendEndRequest(conn, r.request_id, 0, FCGI_CANT_MPX_CONN, deadline))
          return ReadResult::kGone;
      } else if (r.type == FCGI_PARAMS && !r.content.empty()) {
        if (r.content.size() > settings.max_params - params.size()) return ReadResult::kTooLarge;
        params += r.content;
      } else if (r.type == FCGI_PARAMS) {
        Params all;
        if (!DecodePairs(params, &all)) return ReadResult::kGone;
        for (auto& pair : all) {
          if (FromRequest(pair.first))
            req->params.push_back(std::move(pair));
          else
            req->dropped.push_back(std::move(pair.first));
        }
        // STDIN records already read stay for the relay; the others that
        // came with them are answered as they would be later.
        while (reader->Next(&r)) {
          if (r.request_id == FCGI_NULL_REQUEST_ID) {
            if (!AnswerManagement(conn, r, settings, deadline)) return ReadResult::kGone;
          } else if (r.request_id != req->id) {
            if (r.type == FCGI_BEGIN_REQUEST &&
                !SendEndRequest(conn, r.request_id, 0, FCGI_CANT_MPX_CONN, deadline))
              return ReadResult::kGone;
          } else if (r.type == FCGI_STDIN) {
            if (r.content.empty()) req->stdin_done = true;
            req->early_stdin += r.content;
          } else if (r.type == FCGI_ABORT_REQUEST) {
            return ReadResult::kGone;
          }
        }
        return ReadResult::kRequest;
      } else if (r.type == FCGI_ABORT_REQUEST) {
        return ReadResult::kGone;
      }
    }
    // What has arrived is taken without a wait.
    ssize_t got = reader->Fill(true);
    if (got > 0) continue;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return ReadResult::kGone;
    struct pollfd p = {conn, POLLIN, 0};
    int left = MsLeft(deadline);
    if (left == 0) return ReadResult::kGone;
    int rc = poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return ReadResult::kGone;
  }
}

namespace {

// The program's own process: the request as a CGI program sees it.
[[noreturn]] void RunProgram(EntryPoint entry, const std::string& name, const Params& params,
                             int in_fd, int out_fd, int err_fd) {
  // Every signal as a program started by exec would find it: the server's
  // and the relay's handlers, ignored signals and blocked mask are theirs.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd > 2) close(fd);
  // The server's own environment (what its administrator set: PATH, the
  // library's settings...), in which the request's variables are the
  // request's alone.
  std::vector<std::string> theirs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq != nullptr && FromRequest(std::string_view(*e, static_cast<size_t>(eq - *e))))
      theirs.emplace_back(*e, static_cast<size_t>(eq - *e));
  }
  for (const std::string& n : theirs) unsetenv(n.c_str());
  for (const auto& [k, v] : params) setenv(k.c_str(), v.c_str(), 1);
  std::string argv0 = name;
  for (const auto& [k, v] : params)
    if (k == "SCRIPT_FILENAME" && !v.empty()) argv0 = v;
  char* argv[] = {argv0.data(), nullptr};
  int status = entry(1, argv);
  // The response first: exit handlers (a sanitizer's among them) may end
  // the process before stdio flushes its buffers.
  fflush(nullptr);
  exit(status);
}

std::string Lookup(const Params& params, const char* key) {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::string();
}

void AnswerStatus(int conn, int id, const char* status, const char* text, long long deadline) {
  std::string body = std::string("Status: ") + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\n";
  SendStream(conn, FCGI_STDOUT, id, body, deadline);
}

// Ends both streams and the request, in one write.
void Finish(int conn, int id, uint32_t status, long long deadline) {
  std::string end;
  AppendStream(&end, FCGI_STDOUT, id, "");
  AppendStream(&end, FCGI_STDERR, id, "");
  AppendEndRequest(&end, id, status, FCGI_REQUEST_COMPLETE);
  SendBy(conn, end, deadline);
}

bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// Reads until the end of file: false on an error.
bool ReadAll(int fd, std::string* out) {
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(chunk, static_cast<size_t>(n));
  }
}

// Overwrites a string's whole buffer before it is given back: what a
// request sent must not be found in the memory of a later request's process.
void Scrub(std::string* s) {
  s->resize(s->capacity());
  explicit_bzero(s->data(), s->size());
  s->clear();
}

void Scrub(Params* params) {
  for (auto& [k, v] : *params) {
    Scrub(&k);
    Scrub(&v);
  }
  params->clear();
}

// The spare's side: waits for the relay to hand it a request (the program's
// name, a NUL and the parameters as FastCGI pairs, then the end of the
// pipe), and runs it. An end of the pipe without a request ends it.
[[noreturn]] void WaitAndRun(int control, int in_fd, int out_fd, int err_fd,
                             const Modules& modules) {
  std::string msg;
  if (!ReadAll(control, &msg) || msg.empty()) _exit(0);
  close(control);
  size_t nul = msg.find('\0');
  Params params;
  if (nul == std::string::npos || !DecodePairs(std::string_view(msg).substr(nul + 1), &params))
    _exit(1);
  std::string name = msg.substr(0, nul);
  auto found = modules.find(name);
  if (found == modules.end()) _exit(1);
  RunProgram(found->second, name, params, in_fd, out_fd, err_fd);
}

}  // namespace

namespace {

enum : char { kMakeSpare = 'S', kReap = 'W' };

// The spawner's side: one answer per question, until the relay closes its
// end. A spare's descriptors go to the relay and are closed here.
[[noreturn]] void Spawn(int sock, const Modules& modules) {
  const pid_t spawner = getpid();
  for (;;) {
    char ask[1 + sizeof(pid_t)];
    ssize_t n = recv(sock, ask, sizeof ask, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    if (ask[0] == kReap && n == static_cast<ssize_t>(sizeof ask)) {
      pid_t pid;
      memcpy(&pid, ask + 1, sizeof pid);
      int status = 0;
      pid_t got;
      while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      int answer[2] = {got == pid ? 1 : 0, status};
      send(sock, answer, sizeof answer, MSG_NOSIGNAL);
      continue;
    }
    pid_t pid = -1;
    int ctl[2], in[2], out[2], err[2];
    int made = 0;
    for (int* fds : {ctl, in, out, err}) {
      if (!MakePipe(fds)) break;
      ++made;
    }
    if (made == 4) pid = fork();
    if (pid == 0) {
      // Ends with the spawner, which ends with its relay: never left
      // waiting on its own (nor when the spawner ended before this).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != spawner) _exit(0);
      close(sock);
      close(ctl[1]);
      close(in[1]);
      close(out[0]);
      close(err[0]);
      WaitAndRun(ctl[0], in[0], out[1], err[1], modules);
    }
    struct msghdr msg = {};
    struct iovec iov = {&pid, sizeof pid};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];
    if (pid > 0) {
      int theirs[4] = {ctl[1], in[1], out[0], err[0]};
      msg.msg_control = space;
      msg.msg_controllen = sizeof space;
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof theirs);
      memcpy(CMSG_DATA(c), theirs, sizeof theirs);
    }
    while (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    int* all[] = {ctl, in, out, err};
    for (int i = 0; i < made; ++i) close(all[i][0]), close(all[i][1]);
  }
}

// One question and its answer; false when the spawner is gone (it is then
// ended and reaped).
bool Ask(Spawner* spawner, const void* ask, size_t ask_len, struct msghdr* answer) {
  if (spawner->sock < 0) return false;
  ssize_t n;
  while ((n = send(spawner->sock, ask, ask_len, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(ask_len)) {
    while ((n = recvmsg(spawner->sock, answer, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n > 0) return true;
  }
  StopSpawner(spawner);
  return false;
}

}  // namespace

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool MakeShares(Settings* settings) {
  size_t bytes = static_cast<size_t>(settings->max_children) * sizeof(std::atomic<uint64_t>);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  settings->shares = static_cast<std::atomic<uint64_t>*>(p);  // zeroed: no relay serves
  return true;
}

void ClearShare(const Settings& settings, size_t relay) {
  if (settings.shares != nullptr) settings.shares[relay].store(0);
}

namespace {

int ShareOfOneAddress(const Settings& settings) {
  if (settings.per_address > 0) return settings.per_address;
  return (settings.max_children + 1) / 2;
}

// The relay's slot, taken for one request's client address and freed when
// the request is over. A request whose address already has its share of
// the pool is refused: a few clients that send slowly (or never end their
// body) cannot hold every relay.
class AddressShare {
 public:
  explicit AddressShare(const Settings& settings) : settings_(settings) {}
  ~AddressShare() { ClearShare(settings_, settings_.relay); }
  AddressShare(const AddressShare&) = delete;
  AddressShare& operator=(const AddressShare&) = delete;
  // False when addr has its share already. Two relays that take the last
  // place at once may both be refused, never both served.
  bool Take(std::string_view addr) {
    if (settings_.shares == nullptr) return true;
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : addr) h = (h ^ c) * 1099511628211ull;
    if (h == 0) h = 1;
    settings_.shares[settings_.relay].store(h);
    int serving = 0;
    for (int i = 0; i < settings_.max_children; ++i) serving += settings_.shares[i].load() == h;
    if (serving <= ShareOfOneAddress(settings_)) return true;
    ClearShare(settings_, settings_.relay);
    return false;
  }

 private:
  const Settings& settings_;
};

}  // namespace

bool StartSpawner(const Modules& modules, const Settings& settings, Spawner* spawner) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  pid_t relay = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != relay) _exit(0);
    for (int fd : settings.listeners) close(fd);
    for (int fd : settings.close_in_spare) close(fd);
    close(pair[0]);
    // The relays' table is the server's: no request's process may change it.
    if (settings.shares != nullptr)
      munmap(settings.shares,
             static_cast<size_t>(settings.max_children) * sizeof(*settings.shares));
    Spawn(pair[1], modules);
  }
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return false;
  }
  *spawner = Spawner{pid, pair[0]};
  return true;
}

void StopSpawner(Spawner* spawner) {
  if (spawner->sock >= 0) close(spawner->sock);
  spawner->sock = -1;
  if (spawner->pid <= 0) return;
  while (waitpid(spawner->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  spawner->pid = -1;
}

bool StartSpare(Spawner* spawner, Spare* spare) {
  char ask = kMakeSpare;
  pid_t pid = -1;
  struct msghdr msg = {};
  struct iovec iov = {&pid, sizeof pid};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  if (!Ask(spawner, &ask, 1, &msg)) return false;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(4 * sizeof(int))) {
    // The spawner could not fork one (it sent no descriptors then).
    if (pid > 0) {
      kill(pid, SIGKILL);
      ReapSpare(spawner, pid, nullptr);
    }
    return false;
  }
  int fds[4];
  memcpy(fds, CMSG_DATA(c), sizeof fds);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  *spare = Spare{pid, fds[0], fds[1], fds[2], fds[3]};
  return true;
}

bool ReapSpare(Spawner* spawner, pid_t pid, int* status) {
  char ask[1 + sizeof(pid_t)] = {kReap};
  memcpy(ask + 1, &pid, sizeof pid);
  int answer[2] = {0, 0};
  struct msghdr msg = {};
  struct iovec iov = {answer, sizeof answer};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!Ask(spawner, ask, sizeof ask, &msg) || answer[0] != 1) return false;
  if (status != nullptr) *status = answer[1];
  return true;
}

void StopSpare(Spawner* spawner, Spare* spare) {
  if (spare->pid <= 0) return;
  for (int fd : {spare->control, spare->to_child, spare->from_out, spare->from_err}) close(fd);
  ReapSpare(spawner, spare->pid, nullptr);
  spare->pid = -1;
}

namespace {

// Whether the process pid (the spawner's child, not reaped before the
// relay asks) ends by the deadline. Where it cannot be watched (a kernel
// without pidfd_open) the spawner's wait for it is all there is.
bool EndsBy(pid_t pid, long long deadline) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  struct pollfd p = {fd, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, MsLeft(deadline))) < 0 && errno == EINTR) {
  }
  close(fd);
  return rc != 0;
}

// The request body on its way from the web server's connection to the
// program's standard input. What the socket holds is read at once into one
// buffer (up to 256 KiB: more than a web server's socket holds in flight),
// the records are taken apart where they lie, and the contents of all the
// request's STDIN records in it go to the program's pipe in one writev():
// two system calls however many records came, and no copy in the relay.
// Nothing here waits: every call does what can be done at once and says
// what it waits for, which the relay's poll (with the request's deadline)
// then waits on.
class BodyRelay {
 public:
  enum class Wait { kNone, kConn, kPipe };
  enum class Result { kWait, kDone, kGone, kAborted, kStuck };

  // early: the content of the STDIN records read with the request's header;
  // buffered: what the reader had read beyond its last whole record.
  // ended: the stream's end came with them.
  BodyRelay(int conn, int id, std::string early, std::string buffered, bool ended)
      : conn_(conn), id_(id), pending_(std::move(early)), ended_(ended) {
    buf_.resize(buffered.size() + kBuffer);
    memcpy(buf_.data(), buffered.data(), buffered.size());
    end_ = buffered.size();
    Scrub(&buffered);
  }
  ~BodyRelay() {
    Scrub(&pending_);
    Scrub(&buf_);
  }
  BodyRelay(const BodyRelay&) = delete;
  BodyRelay& operator=(const BodyRelay&) = delete;

  // Moves what it can (a bounded number of reads, so that the relay also
  // looks at the program's output and the clock): kWait with *wait set when
  // it can go no further now, kDone at the end of the stream (the program's
  // input may then be closed), kGone when the web server went away or broke
  // the protocol, kAborted for its ABORT_REQUEST, kStuck when an answer to
  // it could not be written by the deadline. *to_child is closed (-1) when
  // the program closed its input; the rest of the body is read and dropped.
  Result Step(int* to_child, const Settings& settings, long long deadline, Wait* wait) {
    for (int round = 0; round < 16; ++round) {
      // The content read with the header first, in order.
      if (!pending_.empty() && !GivePending(to_child, wait)) return Result::kWait;
      if (!Flush(to_child, wait)) return Result::kWait;
      Result r = Take(to_child, settings, deadline);
      if (r != Result::kWait) return r;
      if (!out_.empty()) continue;  // contents to write
      if (ended_ && pad_left_ == 0) return Result::kDone;
      // All that was read is taken: the rest of a record moves to the
      // front, and what the socket holds comes after it.
      memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      ssize_t got = recv(conn_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
      if (got == 0) return Result::kGone;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Result::kGone;
        *wait = Wait::kConn;
        return Result::kWait;
      }
      end_ += static_cast<size_t>(got);
    }
    *wait = Wait::kNone;  // more may be there at once
    return Result::kWait;
  }

 private:
  static constexpr size_t kBuffer = 256 * 1024;
  static_assert(kBuffer >= FCGI_HEADER_LEN + 0xffff + 0xff, "a whole record fits");

  static void Closed(int* to_child) {
    close(*to_child);
    *to_child = -1;
  }

  bool GivePending(int* to_child, Wait* wait) {
    while (!pending_.empty() && *to_child >= 0) {
      ssize_t w = write(*to_child, pending_.data(), pending_.size());
      if (w > 0) {
        explicit_bzero(pending_.data(), static_cast<size_t>(w));
        pending_.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN) {
        *wait = Wait::kPipe;
        return false;
      } else {
        Closed(to_child);
      }
    }
    Scrub(&pending_);
    return true;
  }

  // Writes the contents taken from the buffer: false when the pipe filled
  // before all went (what went is off the list).
  bool Flush(int* to_child, Wait* wait) {
    while (!out_.empty() && *to_child >= 0) {
      int n = static_cast<int>(std::min<size_t>(out_.size() - out_at_, IOV_MAX));
      ssize_t w = writev(*to_child, out_.data() + out_at_, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        *wait = Wait::kPipe;
        return false;
      }
      if (w <= 0) {
        Closed(to_child);
        break;
      }
      for (size_t done = static_cast<size_t>(w); done > 0;) {
        struct iovec& v = out_[out_at_];
        size_t n_here = std::min(done, v.iov_len);
        v.iov_base = static_cast<char*>(v.iov_base) + n_here;
        v.iov_len -= n_here;
        done -= n_here;
        if (v.iov_len == 0) ++out_at_;
      }
      if (out_at_ == out_.size()) {
        out_.clear();
        out_at_ = 0;
      }
    }
    if (*to_child < 0) {  // dropped
      out_.clear();
      out_at_ = 0;
    }
    return true;
  }

  // Takes the records that lie whole in the buffer (and the part of a
  // content there): contents go on the list to write, other records are
  // answered. kWait when it needs more of the stream (or has contents to
  // write first), else how the stream ended.
  Result Take(int* to_child, const Settings& settings, long long deadline) {
    while (pos_ < end_ && out_.size() < IOV_MAX) {
      size_t avail = end_ - pos_;
      if (content_left_ > 0) {
        size_t n = std::min(avail, content_left_);
        if (*to_child >= 0) out_.push_back({buf_.data() + pos_, n});
        pos_ += n;
        content_left_ -= n;
        continue;
      }
      if (pad_left_ > 0) {
        size_t n = std::min(avail, pad_left_);
        pos_ += n;
        pad_left_ -= n;
        continue;
      }
      if (ended_) return Result::kWait;  // bytes after the end are not the request's
      if (avail < FCGI_HEADER_LEN) return Result::kWait;
      const unsigned char* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
      int type = h[1], id = (h[2] << 8) | h[3];
      size_t length = (static_cast<size_t>(h[4]) << 8) | h[5], padding = h[6];
      if (type == FCGI_STDIN && id == id_) {
        pos_ += FCGI_HEADER_LEN;
        // The stream's end is read to its last byte of padding: the
        // connection is closed at once after the answer, and bytes left
        // unread would turn that close into a reset.
        ended_ = length == 0;
        content_left_ = length;
        pad_left_ = padding;
        continue;
      }
      // Any other record is taken whole.
      size_t total = FCGI_HEADER_LEN + length + padding;
      if (avail < total) return Result::kWait;
      Record r;
      r.type = type;
      r.request_id = id;
      r.content.assign(buf_.data() + pos_ + FCGI_HEADER_LEN, length);
      pos_ += total;
      if (r.request_id == FCGI_NULL_REQUEST_ID) {
        if (!AnswerManagement(conn_, r, settings, deadline)) return Result::kStuck;
      } else if (r.request_id != id_) {
        if (r.type == FCGI_BEGIN_REQUEST &&
            !SendEndRequest(conn_, r.request_id, 0, FCGI_CANT_MPX_CONN, deadline))
          return Result::kStuck;
      } else if (r.type == FCGI_ABORT_REQUEST) {
        return Result::kAborted;
      }
    }
    return Result::kWait;
  }

  int conn_, id_;
  std::string pending_;  // content read with the header
  std::string buf_;      // what was read of the stream: [pos_, end_) not yet taken
  size_t pos_ = 0, end_ = 0;
  std::vector<struct iovec> out_;  // contents in buf_ still to write, from out_at_
  size_t out_at_ = 0;
  size_t content_left_ = 0, pad_left_ = 0;
  bool ended_;
};

}  // namespace

std::string ProgramName(const std::string& script_name) {
  std::string name = script_name.substr(script_name.rfind('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cgi") == 0)
    name.resize(name.size() - 4);
  return name;
}

bool ServeConnection(int conn, const Modules& modules, const Settings& settings, Spawner* spawner,
                     Spare* spare, long long deadline) {
  signal(SIGPIPE, SIG_IGN);
  RecordReader reader(conn);
  Request req;
  ReadResult read_result = ReadRequest(conn, &reader, settings, &req);
  if (read_result == ReadResult::kTooLarge) {
    AnswerStatus(conn, req.id, "431 Request Header Fields Too Large",
                 "the request's parameters are too large", deadline);
    Finish(conn, req.id, 0, deadline);
    return false;
  }
  if (read_result != ReadResult::kRequest) return false;
  for (const std::string& n : req.dropped)
    LogOnce("dropped the request parameter", n, "(not a CGI variable; not logged again)");
  for (std::string& n : req.dropped) Scrub(&n);
  if (req.role != FCGI_RESPONDER) {
    SendEndRequest(conn, req.id, 0, FCGI_UNKNOWN_ROLE, deadline);
    return false;
  }
  std::string name = ProgramName(Lookup(req.params, "SCRIPT_NAME"));
  auto found = modules.find(name);
  if (found == modules.end()) {
    AnswerStatus(conn, req.id, "404 Not Found", "no such program", deadline);
    Finish(conn, req.id, 0, deadline);
    return req.stdin_done;
  }

  AddressShare share(settings);
  if (!share.Take(Lookup(req.params, "REMOTE_ADDR"))) {
    LogOnce("refused requests beyond the share of the pool of", Lookup(req.params, "REMOTE_ADDR"),
            "(see --per-address; not logged again)");
    AnswerStatus(conn, req.id, "503 Service Unavailable",
                 "too many requests from this address at once", deadline);
    Finish(conn, req.id, 0, deadline);
    // Not waited for: the rest of its body is not read.
    return true;
  }

  // The request goes to the spare, a process forked ahead of it by the
  // spawner and waiting for just this request.
  if (spare->pid <= 0 && !StartSpare(spawner, spare)) {
    AnswerStatus(conn, req.id, "500 Internal Server Error", "cannot start the program", deadline);
    Finish(conn, req.id, 0, deadline);
    return req.stdin_done;
  }
  std::string handover = name;
  handover.push_back('\0');
  for (const auto& [k, v] : req.params) EncodePair(k, v, &handover);
  Scrub(&req.params);
  pid_t child = spare->pid;
  bool handed = WriteAll(spare->control, handover);
  Scrub(&handover);
  close(spare->control);
  int to_child = spare->to_child, from_out = spare->from_out, from_err = spare->from_err;
  spare->pid = -1;
  if (!handed) kill(child, SIGKILL);

  // The request body goes to the program as it arrives; what it does not read
  // is dropped once it has closed its input.
  // stuck: the web server did not take the output by the deadline.
  bool stdin_done = req.stdin_done, aborted = false, timed_out = false, stuck = false;
  bool sent_output = false;
  BodyRelay body(conn, req.id, std::move(req.early_stdin), reader.TakeBuffered(), stdin_done);
  Scrub(&req.early_stdin);
  // input_done: all of the body has gone to the program (or was dropped).
  bool input_done = false;
  char buf[65536];
  while (from_out >= 0 || from_err >= 0) {
    // The body moves first, as far as the pipe and the socket let it; the
    // poll below waits for whichever side held it up.
    BodyRelay::Wait wait = BodyRelay::Wait::kNone;
    if (!input_done) {
      BodyRelay::Result r = body.Step(&to_child, settings, deadline, &wait);
      if (r == BodyRelay::Result::kDone) {
        input_done = stdin_done = true;
      } else if (r == BodyRelay::Result::kGone || r == BodyRelay::Result::kAborted) {
        aborted = true;  // the web server went away or gave the request up
        break;
      } else if (r == BodyRelay::Result::kStuck) {
        stuck = true;
        break;
      }
    }
    if (to_child >= 0 && input_done) {
      close(to_child);
      to_child = -1;
    }
    struct pollfd p[4];
    int n = 0, i_out = -1, i_err = -1;
    if (!input_done && wait == BodyRelay::Wait::kConn) p[n++] = {conn, POLLIN, 0};
    if (!input_done && wait == BodyRelay::Wait::kPipe && to_child >= 0)
      p[n++] = {to_child, POLLOUT, 0};
    if (from_out >= 0) p[i_out = n++] = {from_out, POLLIN, 0};
    if (from_err >= 0) p[i_err = n++] = {from_err, POLLIN, 0};
    int left = MsLeft(deadline);
    if (left == 0) {
      timed_out = true;
      break;
    }
    // kNone: more of the body is there at once; the output is only looked at.
    int rc =
        poll(p, static_cast<nfds_t>(n), !input_done && wait == BodyRelay::Wait::kNone ? 0 : left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;
    for (auto [idx, fdp, type] :
         {std::tuple{i_out, &from_out, FCGI_STDOUT}, std::tuple{i_err, &from_err, FCGI_STDERR}}) {
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(*fdp, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(*fdp);
        *fdp = -1;
        continue;
      }
      if (type == FCGI_STDOUT) sent_output = true;
      // While the web server does not take the output, nothing more is read
      // from the program, which waits on its pipe, until the deadline.
      if (!SendStream(conn, type, req.id, std::string_view(buf, static_cast<size_t>(got)),
                      deadline)) {
        stuck = true;
        break;
      }
    }
    if (aborted || stuck) break;
  }

  // The program may outlive its output (it closed it or put it elsewhere
  // and goes on working): the time-out covers it until it ends.
  if (!timed_out && !aborted && !stuck && !EndsBy(child, deadline)) timed_out = true;
  explicit_bzero(buf, sizeof buf);
  if (timed_out || aborted || stuck) kill(child, SIGKILL);
  int status = 0;
  for (int fd : {to_child, from_out, from_err})
    if (fd >= 0) close(fd);
  to_child = from_out = from_err = -1;
  if (!ReapSpare(spawner, child, &status)) {
    // Without its spawner the relay cannot tell: the program is ended.
    kill(child, SIGKILL);
    status = SIGKILL;
  }
  if (aborted || stuck) return false;

  uint32_t app_status = 0;
  if (timed_out) {
    // Past the deadline: what the socket takes at once, no more.
    SendStream(conn, FCGI_STDERR, req.id, "velkwarm: " + name + ": request timed out\n", deadline);
    if (!sent_output)
      AnswerStatus(conn, req.id, "504 Gateway Timeout", "the request timed out", deadline);
    app_status = 124;
  } else if (WIFSIGNALED(status)) {
    SendStream(conn, FCGI_STDERR, req.id,
               "velkwarm: " + name + ": ended by signal " + std::to_string(WTERMSIG(status)) + "\n",
               deadline);
    if (!sent_output)
      AnswerStatus(conn, req.id, "500 Internal Server Error", "the program failed", deadline);
    app_status = 128 + static_cast<uint32_t>(WTERMSIG(status));
  } else {
    app_status = static_cast<uint32_t>(WEXITSTATUS(status));
    if (!sent_output)
      AnswerStatus(conn, req.id, "500 Internal Server Error", "the program sent no response",
                   deadline);
  }
  Finish(conn, req.id, app_status, deadline);
  return stdin_done;
}

}  // namespace warm
