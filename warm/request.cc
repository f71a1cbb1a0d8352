#include "request.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fcgi.h"

namespace warm {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int MsLeft(long long deadline) {
  long long left = deadline - NowMs();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Answers a management record (request id 0).
void AnswerManagement(int conn, const Record& r, const Settings& settings) {
  if (r.type != FCGI_GET_VALUES) {
    std::string body(8, '\0');
    body[0] = static_cast<char>(r.type);
    WriteStream(conn, FCGI_UNKNOWN_TYPE, 0, body);
    return;
  }
  Params asked;
  std::string out;
  if (!DecodePairs(r.content, &asked)) return;
  for (const auto& [name, unused] : asked) {
    if (name == FCGI_MAX_CONNS || name == FCGI_MAX_REQS)
      EncodePair(name, std::to_string(settings.max_children), &out);
    else if (name == FCGI_MPXS_CONNS)
      EncodePair(name, "0", &out);
  }
  WriteStream(conn, FCGI_GET_VALUES_RESULT, 0, out);
}

struct Request {
  int id = 0;
  int role = 0;
  Params params;
  std::string early_stdin;  // body bytes that came with the header records
  bool stdin_done = false;
};

// Reads up to the end of the PARAMS stream. False when the connection ends,
// breaks the protocol or takes too long.
bool ReadRequest(int conn, RecordReader* reader, const Settings& settings, Request* req) {
  long long deadline = NowMs() + settings.header_timeout_s * 1000LL;
  bool begun = false;
  std::string params;
  for (;;) {
    Record r;
    while (reader->Next(&r)) {
      if (r.request_id == FCGI_NULL_REQUEST_ID) {
        AnswerManagement(conn, r, settings);
        continue;
      }
      if (r.type == FCGI_BEGIN_REQUEST && !begun && r.content.size() >= 8) {
        begun = true;
        req->id = r.request_id;
        req->role = (static_cast<unsigned char>(r.content[0]) << 8) |
                    static_cast<unsigned char>(r.content[1]);
      } else if (!begun || r.request_id != req->id) {
        // Another request on this connection: this server takes one at a time.
        if (r.type == FCGI_BEGIN_REQUEST)
          WriteEndRequest(conn, r.request_id, 0, FCGI_CANT_MPX_CONN);
      } else if (r.type == FCGI_PARAMS && !r.content.empty()) {
        params += r.content;
      } else if (r.type == FCGI_PARAMS) {
        if (!DecodePairs(params, &req->params)) return false;
        // STDIN records already read stay for the relay.
        while (reader->Next(&r)) {
          if (r.type == FCGI_STDIN && r.request_id == req->id) {
            if (r.content.empty()) req->stdin_done = true;
            req->early_stdin += r.content;
          } else if (r.type == FCGI_ABORT_REQUEST && r.request_id == req->id) {
            return false;
          }
        }
        return true;
      } else if (r.type == FCGI_ABORT_REQUEST) {
        return false;
      }
    }
    // What has arrived is taken without a wait.
    ssize_t got = reader->Fill(true);
    if (got > 0) continue;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    struct pollfd p = {conn, POLLIN, 0};
    int left = MsLeft(deadline);
    if (left == 0) return false;
    int rc = poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
  }
}

// The program's own process: the request as a CGI program sees it.
[[noreturn]] void RunProgram(EntryPoint entry, const std::string& name, const Params& params,
                             int in_fd, int out_fd, int err_fd) {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // The relay keeps SIGTERM blocked outside its wait; the program does not.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd > 2) close(fd);
  clearenv();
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

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string Lookup(const Params& params, const char* key) {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::string();
}

void AnswerStatus(int conn, int id, const char* status, const char* text) {
  std::string body = std::string("Status: ") + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\n";
  WriteStream(conn, FCGI_STDOUT, id, body);
}

// Ends both streams and the request, in one write.
void Finish(int conn, int id, uint32_t status) {
  std::string end;
  AppendStream(&end, FCGI_STDOUT, id, "");
  AppendStream(&end, FCGI_STDERR, id, "");
  AppendEndRequest(&end, id, status, FCGI_REQUEST_COMPLETE);
  WriteAll(conn, end);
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

bool StartSpare(const Modules& modules, const Settings& settings, Spare* spare, int conn) {
  int ctl[2], in[2], out[2], err[2];
  int made = 0;
  for (int* fds : {ctl, in, out, err}) {
    if (!MakePipe(fds)) break;
    ++made;
  }
  if (made < 4) {
    for (int* fds : {ctl, in, out, err})
      if (made-- > 0) close(fds[0]), close(fds[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : settings.listeners) close(fd);
    for (int fd : settings.close_in_spare) close(fd);
    if (conn >= 0) close(conn);
    close(ctl[1]);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    WaitAndRun(ctl[0], in[0], out[1], err[1], modules);
  }
  for (int fd : {ctl[0], in[0], out[1], err[1]}) close(fd);
  if (pid < 0) {
    for (int fd : {ctl[1], in[1], out[0], err[0]}) close(fd);
    return false;
  }
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  *spare = Spare{pid, ctl[1], in[1], out[0], err[0]};
  return true;
}

void StopSpare(Spare* spare) {
  if (spare->pid <= 0) return;
  for (int fd : {spare->control, spare->to_child, spare->from_out, spare->from_err}) close(fd);
  while (waitpid(spare->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  spare->pid = -1;
}

std::string ProgramName(const std::string& script_name) {
  std::string name = script_name.substr(script_name.rfind('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cgi") == 0)
    name.resize(name.size() - 4);
  return name;
}

bool ServeConnection(int conn, const Modules& modules, const Settings& settings, Spare* spare) {
  signal(SIGPIPE, SIG_IGN);
  RecordReader reader(conn);
  Request req;
  if (!ReadRequest(conn, &reader, settings, &req)) return false;
  if (req.role != FCGI_RESPONDER) {
    WriteEndRequest(conn, req.id, 0, FCGI_UNKNOWN_ROLE);
    return false;
  }
  std::string name = ProgramName(Lookup(req.params, "SCRIPT_NAME"));
  auto found = modules.find(name);
  if (found == modules.end()) {
    AnswerStatus(conn, req.id, "404 Not Found", "no such program");
    Finish(conn, req.id, 0);
    return req.stdin_done;
  }

  // The request goes to the spare, a process forked ahead of it from the
  // relay's pristine state and waiting for just this request.
  if (spare->pid <= 0 && !StartSpare(modules, settings, spare, conn)) {
    AnswerStatus(conn, req.id, "500 Internal Server Error", "cannot start the program");
    Finish(conn, req.id, 0);
    return req.stdin_done;
  }
  std::string handover = name;
  handover.push_back('\0');
  for (const auto& [k, v] : req.params) EncodePair(k, v, &handover);
  Scrub(&req.params);
  long long deadline = NowMs() + settings.timeout_s * 1000LL;
  pid_t child = spare->pid;
  bool handed = WriteAll(spare->control, handover);
  Scrub(&handover);
  close(spare->control);
  int to_child = spare->to_child, from_out = spare->from_out, from_err = spare->from_err;
  spare->pid = -1;
  if (!handed) kill(child, SIGKILL);

  // The request body goes to the program as it arrives; what it does not read
  // is dropped once it has closed its input.
  std::string pending = std::move(req.early_stdin);
  bool stdin_done = req.stdin_done, aborted = false, timed_out = false;
  bool sent_output = false;
  char buf[65536];
  while (from_out >= 0 || from_err >= 0) {
    if (to_child >= 0 && !pending.empty()) {
      ssize_t w = write(to_child, pending.data(), pending.size());
      if (w > 0) {
        pending.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        close(to_child);
        to_child = -1;
        pending.clear();
      }
    }
    if (to_child >= 0 && pending.empty() && stdin_done) {
      close(to_child);
      to_child = -1;
    }
    struct pollfd p[4];
    int n = 0, i_conn = -1, i_out = -1, i_err = -1, i_in = -1;
    // More of the body is read only when the program took what came before.
    if (!stdin_done && pending.empty()) p[i_conn = n++] = {conn, POLLIN, 0};
    if (from_out >= 0) p[i_out = n++] = {from_out, POLLIN, 0};
    if (from_err >= 0) p[i_err = n++] = {from_err, POLLIN, 0};
    if (to_child >= 0 && !pending.empty()) p[i_in = n++] = {to_child, POLLOUT, 0};
    int left = MsLeft(deadline);
    if (left == 0) {
      timed_out = true;
      break;
    }
    int rc = poll(p, static_cast<nfds_t>(n), left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;
    if (i_conn >= 0 && (p[i_conn].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = reader.Fill();
      if (got <= 0) {
        aborted = true;  // the web server went away
        break;
      }
      Record r;
      while (reader.Next(&r)) {
        if (r.request_id == FCGI_NULL_REQUEST_ID) {
          AnswerManagement(conn, r, settings);
        } else if (r.request_id != req.id) {
          if (r.type == FCGI_BEGIN_REQUEST)
            WriteEndRequest(conn, r.request_id, 0, FCGI_CANT_MPX_CONN);
        } else if (r.type == FCGI_STDIN) {
          if (r.content.empty()) stdin_done = true;
          if (to_child >= 0) pending += r.content;
        } else if (r.type == FCGI_ABORT_REQUEST) {
          aborted = true;
        }
      }
      if (aborted) break;
    }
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
      if (!WriteStream(conn, type, req.id, std::string_view(buf, static_cast<size_t>(got)))) {
        aborted = true;
      }
    }
    if (aborted) break;
  }

  explicit_bzero(buf, sizeof buf);
  Scrub(&pending);
  if (timed_out || aborted) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  for (int fd : {to_child, from_out, from_err})
    if (fd >= 0) close(fd);
  if (aborted) return false;

  uint32_t app_status = 0;
  if (timed_out) {
    WriteStream(conn, FCGI_STDERR, req.id, "velkwarm: " + name + ": request timed out\n");
    if (!sent_output) AnswerStatus(conn, req.id, "504 Gateway Timeout", "the request timed out");
    app_status = 124;
  } else if (WIFSIGNALED(status)) {
    WriteStream(
        conn, FCGI_STDERR, req.id,
        "velkwarm: " + name + ": ended by signal " + std::to_string(WTERMSIG(status)) + "\n");
    if (!sent_output) AnswerStatus(conn, req.id, "500 Internal Server Error", "the program failed");
    app_status = 128 + static_cast<uint32_t>(WTERMSIG(status));
  } else {
    app_status = static_cast<uint32_t>(WEXITSTATUS(status));
    if (!sent_output)
      AnswerStatus(conn, req.id, "500 Internal Server Error", "the program sent no response");
  }
  Finish(conn, req.id, app_status);
  return stdin_done;
}

}  // namespace warm
