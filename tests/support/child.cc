/*
 * Runs a function in a forked child with a prepared environment and gathers its output, return
 * value, exit status and log in a ChildResult. The parent feeds standard input from a thread while
 * it polls three pipes, so a full pipe on one side does not stall the other. A child that outlasts
 * its timeout is killed. The log passes through a file named in VELKCGI_LOG, which is read and
 * deleted only after the child has been reaped.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/root.h"

extern char** environ;

namespace vt {
namespace {

// Together with the process id this gives each run in a process a log file of its own.
std::atomic<int> g_serial{0};

// Entries match by prefix. Those ending in = fit one variable exactly, whereas PAM_WRAPPER also
// keeps longer names that begin with it.
bool KeptVariable(const char* entry) {
  static const char* const kKeep[] = {
      "VELKCGI_ROOT=", "PATH=",          "LD_PRELOAD=", "PAM_WRAPPER",
      "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "HOME=",       "LSAN_OPTIONS="};
  for (const char* k : kKeep)
    if (strncmp(entry, k, strlen(k)) == 0) return true;
  return false;
}

void PrepareEnvironment(const ChildOptions& opts, const std::string& log_path) {
  if (!opts.keep_env) {
    // The entries are copied before clearenv, since environ no longer lists them afterwards.
    std::vector<std::string> kept;
    for (char** e = environ; *e != nullptr; ++e)
      if (KeptVariable(*e)) kept.emplace_back(*e);
    clearenv();
    for (const auto& k : kept) {
      size_t eq = k.find('=');
      setenv(k.substr(0, eq).c_str(), k.substr(eq + 1).c_str(), 1);
    }
  }
  setenv("VELKCGI_LOG", log_path.c_str(), 1);
  // Set last, so that a test's own values win over the kept ones.
  for (const auto& [name, value] : opts.env) setenv(name.c_str(), value.c_str(), 1);
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child stopped reading
    done += static_cast<size_t>(n);
  }
}

// Waits until the child has read all that was written to the pipe fd, so
// that the next piece comes as a read of its own however slowly the child
// runs; stops waiting when the child has closed its end or at give_up.
void WaitDrained(int fd, std::chrono::steady_clock::time_point give_up) {
  while (std::chrono::steady_clock::now() < give_up) {
    int queued = 0;
    // FIONREAD gives the number of bytes still unread in the pipe.
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) return;
    // With no events asked for, poll still reports error conditions; on the write end of a pipe
    // POLLERR means that no reader is left.
    struct pollfd p = {fd, 0, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool ChildResult::Logged(std::string_view text) const {
  for (const auto& l : log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string ChildResult::LogText() const {
  std::string all;
  for (const auto& l : log) all += l + "\n";
  return all;
}

ChildResult RunChild(const ChildOptions& opts, const std::function<int()>& body) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  const char* root = getenv("VELKCGI_ROOT");
  std::string log_path = std::string(root ? root : "/tmp") + "/.child." + std::to_string(getpid()) +
                         "." + std::to_string(g_serial++) + ".log";
  unlink(log_path.c_str());

  int in_pipe[2], out_pipe[2], err_pipe[2], ret_pipe[2];
  // Close-on-exec keeps the spare pipe ends out of programs the body may execute. The copies dup2
  // makes on 0, 1 and 2 lack the flag and stay open there.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) ||
      pipe2(ret_pipe, O_CLOEXEC)) {
    ChildResult r;
    r.err = "pipe failed";
    return r;
  }
  // Text still in the stdio buffers would be copied by fork and written a second time when the
  // child flushes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // The parent's SIG_IGN is inherited through fork, so the default is put back for the body.
    signal(SIGPIPE, SIG_DFL);
    int in_fd = in_pipe[0];
    if (!opts.stdin_file.empty()) in_fd = open(opts.stdin_file.c_str(), O_RDONLY);
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A child holding the write end of its own input would never see end of file there.
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(ret_pipe[0]);
    PrepareEnvironment(opts, log_path);
    int ret = body();
    fflush(stdout);
    fflush(stderr);
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%d", ret);
    ssize_t ignored = write(ret_pipe[1], buf, static_cast<size_t>(n));
    (void)ignored;
    // _exit skips the exit handlers and static destructors inherited from the test process, and
    // stdio flushing too, which is why both streams are flushed above.
    _exit(0);
  }
  if (opts.on_start) opts.on_start(pid);
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1],
                   ret_pipe[0], ret_pipe[1]})
      close(fd);
    ChildResult r;
    r.err = "fork failed";
    return r;
  }
  // As long as the parent held the write ends of the output pipes, they would never reach end of
  // file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(ret_pipe[1]);

  ChildResult r;
  std::thread writer;
  int in_fd = in_pipe[1];
  if (opts.stdin_file.empty()) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
    writer = std::thread([&opts, in_fd, give_up] {
      for (size_t i = 0; i < opts.stdin_pieces.size(); ++i) {
        if (i > 0) {
          WaitDrained(in_fd, give_up);
          if (opts.piece_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(opts.piece_delay_ms));
        }
        WriteAll(in_fd, opts.stdin_pieces[i]);
      }
      // Without close_stdin the pipe stays open until the child has ended, so the child sees no
      // end of input while it runs.
      if (opts.close_stdin) close(in_fd);
    });
  } else {
    close(in_fd);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  std::string ret_text;
  struct pollfd fds[3] = {
      {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {ret_pipe[0], POLLIN, 0}};
  std::string* sinks[3] = {&r.out, &r.err, &ret_text};
  int open_count = 3;
  // Ends when all three pipes are at end of file. A process left behind by the child can hold them
  // open, and then the deadline ends the loop.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 3, static_cast<int>(left > 1000 ? 1000 : left));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 3; ++i) {
      // POLLHUP can come with data still in the pipe, so it leads to a read; the pipe is closed
      // only once read returns 0 or fails.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe keeps its slot and fds[i] still
        // belongs to sinks[i].
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (writer.joinable()) {
    if (!opts.close_stdin) close(in_fd);
    writer.join();
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  // No text means that the body did not return, for instance because it called exit itself or was
  // killed.
  if (!ret_text.empty()) {
    r.returned = true;
    r.ret = atoi(ret_text.c_str());
  }
  std::istringstream log(ReadFile(log_path));
  for (std::string line; std::getline(log, line);) r.log.push_back(line);
  unlink(log_path.c_str());
  return r;
}

ChildResult RunRequest(std::vector<std::pair<std::string, std::string>> env, std::string body,
                       const std::function<int()>& fn) {
  ChildOptions o;
  o.env = std::move(env);
  // An empty body adds no piece, so nothing is written to the child's input.
  if (!body.empty()) o.stdin_pieces.push_back(std::move(body));
  return RunChild(o, fn);
}

}  // namespace vt
