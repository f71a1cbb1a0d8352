/*
 * Builds and runs a throwaway web site for end-to-end tests, and holds the helpers that send
 * requests to it and compare files. The Site constructor stages the programs once per process,
 * lays out a temporary directory, starts the warm server if the mode has one, and then the web
 * server; each step uses what the one before left behind. Child commands such as the scripts and
 * curl go through Run, and a request's status, headers and body come back through files in the
 * site directory. A positive pid_ marks a site that answers, and the destructor stops both servers
 * before it removes the directory.
 */
#include "site.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/root.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) { return vt::ReadFile(path); }

// The value of KEY=... lines of the stage's env file (all of them).
std::vector<std::string> EnvValues(const std::string& text, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(text);
  std::string line;
  // The key has to start the line and be followed at once by '=', so CGIDIR=/a/b yields /a/b for
  // CGIDIR and nothing for CGI. A repeated key gives one entry per line, in file order.
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  return values;
}

std::string RandomPassword() {
  static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[16] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
      // keep what was read; the rest stays zero
    }
    close(fd);
  }
  std::string out;
  // sizeof counts the terminating NUL, hence the minus one: 57 letters and digits remain, and a
  // byte of 200 picks index 29, 'E'. With no punctuation among them, the password passes through
  // shell scripts and URLs unquoted.
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

// Leaves sin_port at 0 so that bind lets the kernel choose, then reads the choice back with
// getsockname; 0 means failure. The socket is closed again before the server binds, so another
// process can take the port in between, which is why the constructor makes several attempts.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// A completed connect is the whole test: nothing is sent, and the server sees a connection that
// closes at once.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Stages the installed library and the programs once per test process; the
// lock keeps parallel test processes from staging at the same time (the
// staging is incremental, so all but the first find nothing to do).
const std::string& StageEnv() {
  static std::string env;
  static bool done = false;
  if (done) return env;
  // Set before the work, so a failed staging is neither repeated nor reported twice: later calls
  // get the empty string, and their Site stays without a server.
  done = true;
  const std::string bin = vt::BinaryDir();
  const std::string stage = bin + "/e2e-stage";
  vt::MkdirP(stage);
  // O_CLOEXEC matters here: a flock belongs to the open file, so a process started by the script
  // that inherited the descriptor would hold the lock past the close below.
  int lock = open((stage + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  int rc = Run({"sh", vt::SourceDir() + "/examples/server/stage.sh", bin, stage}, 280,
               stage + "/stage.out", stage + "/stage.err");
  if (lock >= 0) close(lock);
  if (rc != 0) {
    ADD_FAILURE() << "staging the installed library and the CGI programs failed (" << rc << "):\n"
                  << Slurp(stage + "/stage.err");
    return env;
  }
  env = Slurp(stage + "/env");
  return env;
}

}  // namespace

int Run(const std::vector<std::string>& argv, int timeout_s, const std::string& out_file,
        const std::string& err_file) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out =
        open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err =
        open(err_file.empty() ? "/dev/null" : err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 and 127 follow the shell's convention: a redirection that failed, and a program that
    // could not be executed. _exit skips the exit handlers and stdio buffers copied from the test
    // process, which would otherwise run or be written twice.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  while (true) {
    // Polled rather than waited for, so that the deadline is looked at about every 20 ms. An
    // interrupted call just goes round again.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps the child, which would
      // otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string JarSession(const std::string& jar) {
  std::string text = vt::ReadFile(jar);
  // curl's jar separates fields by tabs, with name and value last on the line. For a line ending
  // in "\tid\tabc" the match is 4 characters long and the value "abc" runs to the line's end.
  size_t at = text.find("\tid\t");
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

std::string Response::Header(const std::string& name) const {
  std::istringstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Demanding the first colon at exactly name.size() rules out longer names that merely begin
    // the same way: for "Location" it has to stand at index 8. The status line has no colon and
    // drops out here too.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

bool Response::HasCookie(const std::string& name) const {
  std::istringstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    if (strncasecmp(line.c_str(), "Set-Cookie:", 11) != 0) continue;
    size_t start = line.find_first_not_of(' ', 11);
    // Comparing with the '=' included keeps "id" from matching "idx=1". Only the name counts, so a
    // cookie set to an empty value is found as well.
    if (start != std::string::npos && line.compare(start, name.size() + 1, name + "=") == 0)
      return true;
  }
  return false;
}

Site::Site(Serve serve) : serve_(serve) {
  const std::string& env = StageEnv();
  if (env.empty()) return;
  // Only a web server that did not come up leads to another round, with a new directory, password
  // and port. A failing script or warm server ends the constructor at once, since a new port would
  // not help.
  for (int attempt = 0; attempt < 3 && !ok(); ++attempt) {
    if (!dir_.empty()) Run({"rm", "-rf", dir_}, 60);
    char tmpl[] = "/tmp/velke2e.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << strerror(errno);
      return;
    }
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700; the wider mode lets processes of other users
    // enter it.
    chmod(dir_.c_str(), 0755);
    password_ = RandomPassword();
    port_ = FreePort();
    std::string extra;
    for (const std::string& e : EnvValues(env, "EXTRA_ENV")) extra += e + "\n";
    // Run's child inherits this process's environment, so the EXTRA_ENV values travel to
    // prepare.sh joined by newlines in one variable. It is unset right after, so that later
    // children do not see it.
    setenv("VELKCGI_EXTRA_ENV", extra.c_str(), 1);
    auto first = [&](const char* key) {
      std::vector<std::string> v = EnvValues(env, key);
      return v.empty() ? std::string() : v.front();
    };
    int rc =
        Run({"sh", vt::SourceDir() + "/examples/server/prepare.sh", dir_, std::to_string(port_),
             first("CGIDIR"), first("LIBDIR"), first("TOOLSDIR"), user_, password_, kOtpSecret},
            60, dir_ + "/prepare.out", dir_ + "/prepare.err");
    unsetenv("VELKCGI_EXTRA_ENV");
    if (rc != 0) {
      ADD_FAILURE() << "prepare.sh failed: " << Slurp(dir_ + "/prepare.err");
      return;
    }
    if (serve_ != Serve::kCgi) {
      if (Run({"sh", vt::SourceDir() + "/examples/server/warm.sh", dir_, std::to_string(port_),
               first("CGIDIR") + "/modules"},
              60, dir_ + "/warm.out", dir_ + "/warm.err") != 0) {
        ADD_FAILURE() << "warm.sh failed: " << Slurp(dir_ + "/warm.err");
        return;
      }
      if (!StartWarm()) {
        ADD_FAILURE() << "velkwarm did not start:\n" << Logs();
        return;
      }
    }
    // The result is not needed here: Start sets pid_ on success, and the loop condition reads it
    // through ok().
    Start();
  }
  if (!ok()) ADD_FAILURE() << "the web server did not start:\n" << Logs();
}

bool Site::StartWarm() {
  // The site's own start script (examples/server/warm.sh writes it), as the
  // demo runs velkwarm; it execs, so the child's pid is velkwarm's.
  std::vector<std::string> args = {"/bin/sh", dir_ + "/warm/run", VELKCGI_E2E_WARM_SERVER};
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The setting survives exec, so velkwarm gets SIGTERM even when the test process dies without
    // running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test
    int out = open((dir_ + "/log/velkwarm.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  // Stored before the wait, so that after a timeout the destructor still finds the process and
  // stops it.
  warm_pid_ = pid;
  const std::string sock = dir_ + "/warm/velkwarm.sock";
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped and its pid may be reused; -1 keeps Stop from signalling a
      // stranger.
      warm_pid_ = -1;
      return false;
    }
    struct stat st;
    if (lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Site::Stop(pid_t* pid) {
  // Not only for servers that never started: kill with 0 would signal the test's own process
  // group, and with -1 every process it may signal.
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status;
  while (waitpid(*pid, &status, WNOHANG) != *pid) {
    if (Clock::now() > deadline) {
      kill(*pid, SIGKILL);
      waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *pid = -1;
}

// Sets pid_ only once the port accepts a connection, so ok() means a server that can be asked. On
// a timeout the child is killed and reaped here, because pid_ never learns of it.
bool Site::Start() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int out = open((dir_ + "/log/lighttpd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // -D keeps lighttpd in the foreground, so the forked pid is the server's own and Stop reaches
    // it. nginx gets no such flag, so its configuration has to keep it there: a parent that exits
    // counts below as a failed start.
    if (serve_ == Serve::kWarmNginx)
      execlp("nginx", "nginx", "-c", (dir_ + "/warm/nginx.conf").c_str(),
             static_cast<char*>(nullptr));
    else
      execlp("lighttpd", "lighttpd", "-D", "-f",
             (dir_ + (serve_ == Serve::kCgi ? "/lighttpd.conf" : "/warm/lighttpd.conf")).c_str(),
             static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    int status;
    // Looked at before Accepts, because whatever else holds the port would answer the connect in
    // this server's place.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // e.g. the port was taken
    if (Accepts(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

Site::~Site() {
  Stop(&pid_);
  Stop(&warm_pid_);
  if (dir_.empty()) return;
  // Setting VELKCGI_KEEP_ROOT to anything, even an empty value, keeps the directory, as only its
  // presence is tested.
  if (::testing::Test::HasFailure() || getenv("VELKCGI_KEEP_ROOT") != nullptr)
    fprintf(stderr, "the site stays in %s\n", dir_.c_str());
  else
    Run({"rm", "-rf", dir_}, 120);
}

std::string Site::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

Response Site::Curl(const std::string& path, const std::vector<std::string>& args,
                    const std::string& jar) const {
  // Each request gets its own set of files, so earlier responses stay on disk for a look after a
  // failure.
  const std::string base = dir_ + "/curl." + std::to_string(++counter_);
  std::vector<std::string> argv = {"curl",         "-sS", "--max-time",      "180", "-o",
                                   base + ".body", "-D",  base + ".headers", "-w",  "%{http_code}"};
  if (!jar.empty()) {
    argv.insert(argv.end(), {"-b", jar, "-c", jar});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(BaseUrl() + path);
  Response r;
  // curl's own limit of 180 seconds strikes first and leaves its exit code; the 200 here only
  // catch a curl that hangs. The .code file is curl's standard output, which holds just the
  // status, as the body goes to its own file.
  r.exit_code = Run(argv, 200, base + ".code", base + ".err");
  r.status = atoi(Slurp(base + ".code").c_str());
  r.headers = Slurp(base + ".headers");
  r.body = Slurp(base + ".body");
  return r;
}

Response Site::Login(const std::string& user, const std::string& password, const std::string& jar,
                     const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"--data-urlencode", "username=" + user, "--data-urlencode",
                                   "passwd=" + password};
  args.insert(args.end(), extra.begin(), extra.end());
  // The --data-urlencode arguments make this a POST and escape characters such as '&' in the
  // values. Without -L curl does not follow the redirect, so callers see the login's own status
  // and headers.
  return Curl("/index.cgi?enable_velk_token=yes", args, jar);
}

std::string Site::Logs() const {
  std::string out;
  for (const char* name : {"lighttpd.out", "lighttpd.error.log", "nginx.error.log", "velkwarm.log",
                           "cgi.stderr.log", "velkcgi.log"}) {
    std::string text = Slurp(dir_ + "/log/" + name);
    if (text.size() > 6000) text = "..." + text.substr(text.size() - 6000);
    out += std::string("---- ") + name + "\n" + text;
  }
  for (const std::string& r : SanitizerReports()) out += "---- " + r + "\n" + Slurp(r);
  return out;
}

std::vector<std::string> Site::SanitizerReports() const {
  std::vector<std::string> found;
  DIR* d = opendir((dir_ + "/log").c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "asan.", 5) == 0 || strncmp(e->d_name, "ubsan.", 6) == 0)
      found.push_back(dir_ + "/log/" + e->d_name);
  closedir(d);
  return found;
}

void MakeDataFile(const std::string& path, size_t size, unsigned seed) {
  static const char kTrap[] = "\r\n------------------------------";
  std::string block(1 << 20, '\0');
  // A state of zero would stay zero under the shifts and xors below. The seed has at most 32 bits
  // and cannot clear the constant's upper half, so the state starts nonzero for every seed, and
  // equal seeds repeat the same bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  while (written < size) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(&block[i], &x, 8);
    }
    // A line break followed by hyphens every 64 KiB, at shifting offsets.
    for (size_t at = (x % 4096); at + sizeof kTrap < block.size(); at += 65536)
      memcpy(&block[at], kTrap, sizeof kTrap - 1);
    // Cuts the last block to what is left: 2 MiB plus 999 bytes is written as two full blocks and
    // one of 999.
    size_t n = std::min(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

bool SameFile(const std::string& a, const std::string& b, std::string* why) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) {
    *why = (!fa ? a : b) + " cannot be opened";
    return false;
  }
  std::vector<char> ba(1 << 20), bb(1 << 20);
  size_t offset = 0;
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    size_t na = static_cast<size_t>(fa.gcount()), nb = static_cast<size_t>(fb.gcount());
    size_t n = std::min(na, nb);
    for (size_t i = 0; i < n; ++i) {
      if (ba[i] != bb[i]) {
        *why = "first difference at byte " + std::to_string(offset + i);
        return false;
      }
    }
    // Reached only when the common part is equal, so a differing byte is reported before a
    // differing length. Files of 10 and 12 bytes with the same start report byte 10.
    if (na != nb) {
      *why = "lengths differ after byte " + std::to_string(offset + n);
      return false;
    }
    if (na == 0) return true;
    offset += na;
  }
}

}  // namespace e2e
