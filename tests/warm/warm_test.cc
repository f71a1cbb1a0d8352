// The warm server as a web server speaks to it: FastCGI over its Unix
// socket, with test modules that echo, keep process-wide state, crash and
// hang. Every request must run in a process of its own, forked from the
// server's pristine state, and the server must not keep anything of it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "warm_server.h"

namespace {

using warmtest::Children;
using warmtest::kAddressSanitizer;
using warmtest::ModulesFor;
using warmtest::OpenDescriptors;
using warmtest::Reply;
using warmtest::RssKiB;
using warmtest::Server;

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

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// A request's cookie, query and body are nowhere in the memory of the next
// request's process on the same relay: that process comes from a state that
// never held a request, not from the relay that served the one before.
TEST(WarmServer, NextRequestsMemoryHoldsNothingOfThePreviousOne) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's heap is in regions too large to read";
  Server s(ModulesFor(), {"--max-children", "1"});
  ASSERT_TRUE(s.running()) << s.Errors();
  const std::string tag = std::to_string(getpid()) + "x" + std::to_string(time(nullptr));
  const std::string cookie = "cookie-of-a-" + tag, query = "query-of-a-" + tag,
                    password = "password-of-a-" + tag, own = "header-of-b-" + tag;
  for (int round = 0; round < 3; ++round) {
    Reply a = s.Send({{"SCRIPT_NAME", "/echo.cgi"},
                      {"QUERY_STRING", "q=" + query},
                      {"REQUEST_METHOD", "POST"},
                      {"CONTENT_LENGTH", std::to_string(9 + password.size())},
                      {"HTTP_COOKIE", "id=" + cookie},
                      {"REMOTE_ADDR", "127.0.0.1"}},
                     "password=" + password);
    ASSERT_TRUE(a.complete) << s.Errors();
    ASSERT_NE(std::string::npos, a.Body().find(password));
    // The last string is the request's own header: found, so the scan sees
    // what the process holds.
    Reply b = s.Send({{"SCRIPT_NAME", "/memscan.cgi"},
                      {"QUERY_STRING", "find=" + Hex(cookie) + "," + Hex(query) + "," +
                                           Hex(password) + "," + Hex(own)},
                      {"REQUEST_METHOD", "GET"},
                      {"HTTP_X_OWN", own},
                      {"REMOTE_ADDR", "127.0.0.1"}});
    ASSERT_TRUE(b.complete) << s.Errors();
    ASSERT_EQ(0u, b.Body().find("found=0,0,0,")) << "round " << round << ": " << b.Body();
    EXPECT_EQ(std::string::npos, b.Body().find("found=0,0,0,0 ")) << b.Body();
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

// A client that sends and never reads holds a relay for the request's
// time-out at most: with a pool of one, the next request is answered while
// that client still holds its connection open. Two such clients: one sends
// 64 KiB of management records, the other a request for 16 MiB of output,
// whose program must be killed at the time-out.
TEST(WarmServer, AClientThatDoesNotReadHoldsItsRelayNoLongerThanTheTimeout) {
  std::string ask;
  warm::EncodePair(FCGI_MAX_CONNS, "", &ask);
  warm::EncodePair(FCGI_MAX_REQS, "", &ask);
  warm::EncodePair(FCGI_MPXS_CONNS, "", &ask);
  std::string management;
  while (management.size() < 65536) warm::AppendStream(&management, FCGI_GET_VALUES, 0, ask);
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "16 MiB of output" : "64 KiB of management records");
    Server s(ModulesFor(), {"--max-children", "1", "--timeout", "2"});
    ASSERT_TRUE(s.running()) << s.Errors();
    std::string records = management;
    if (flood) {
      std::string begin(8, '\0');
      begin[1] = FCGI_RESPONDER;
      std::string params;
      warm::EncodePair("SCRIPT_NAME", "/fault.cgi", &params);
      warm::EncodePair("QUERY_STRING", "flood", &params);
      warm::EncodePair("REQUEST_METHOD", "GET", &params);
      warm::EncodePair("VELKCGI_ROOT", s.root().dir(), &params);
      records.clear();
      warm::AppendStream(&records, FCGI_BEGIN_REQUEST, 1, begin);
      warm::AppendStream(&records, FCGI_PARAMS, 1, params);
      warm::AppendStream(&records, FCGI_PARAMS, 1, "");
      warm::AppendStream(&records, FCGI_STDIN, 1, "");
    }
    // Closed before the server ends, whatever the test finds.
    struct Closing {
      int fd;
      ~Closing() {
        if (fd >= 0) close(fd);
      }
    } silent{s.Connect()};
    ASSERT_GE(silent.fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(records.size()),
              write(silent.fd, records.data(), records.size()));

    Reply r = s.Request("/echo.cgi", "after", "", 60);
    EXPECT_TRUE(r.complete) << "the relay is still held; " << s.Errors();
    EXPECT_EQ("argc=1 method=GET query=after argv0=echo\n", r.Body());
    if (flood) {
      std::string pid_text = vt::ReadFile(s.root().dir() + "/flood.pid");
      ASSERT_FALSE(pid_text.empty()) << "the program never ran";
      pid_t program = static_cast<pid_t>(std::stol(pid_text));
      // Killed and reaped before the relay took the next request.
      EXPECT_TRUE(kill(program, 0) != 0 && errno == ESRCH) << "the program blocked on output lives";
    }
  }
}

// A program whose answer is out but that goes on running (its output put
// elsewhere) is still within the request's time-out: at the time-out it is
// killed, the request ends and its relay takes the next one.
TEST(WarmServer, AProgramThatOutlivesItsAnswerIsKilledAtTheTimeout) {
  Server s(ModulesFor(), {"--max-children", "1", "--timeout", "2"});
  ASSERT_TRUE(s.running()) << s.Errors();
  Reply quiet = s.Request("/fault.cgi", "quiet", "", 60);
  ASSERT_TRUE(quiet.complete) << "the relay still waits for the program; " << s.Errors();
  const std::string body = quiet.Body();
  ASSERT_EQ(0u, body.rfind("answered ", 0)) << body;
  EXPECT_EQ(124u, quiet.app_status);
  EXPECT_NE(std::string::npos, quiet.err.find("timed out")) << quiet.err;
  pid_t program = static_cast<pid_t>(std::stol(body.substr(9)));
  EXPECT_TRUE(kill(program, 0) != 0 && errno == ESRCH) << "the program lives on";
  Reply next = s.Request("/echo.cgi", "after", "", 60);
  EXPECT_TRUE(next.complete) << s.Errors();
  EXPECT_EQ("argc=1 method=GET query=after argv0=echo\n", next.Body());
}

// Requests whose bodies never end hold their relays: one client address
// gets no more than its share of the pool (by default half of it), the
// others are refused with 503 at once, and a request of another client is
// served while they wait.
TEST(WarmServer, OneClientAddressGetsOnlyItsShareOfThePool) {
  Server s(ModulesFor(), {"--max-children", "4"});
  ASSERT_TRUE(s.running()) << s.Errors();
  const std::vector<std::pair<std::string, std::string>> slow = {{"SCRIPT_NAME", "/fault.cgi"},
                                                                 {"QUERY_STRING", "wait"},
                                                                 {"REQUEST_METHOD", "POST"},
                                                                 {"CONTENT_LENGTH", "100000"},
                                                                 {"REMOTE_ADDR", "192.0.2.7"}};
  auto begin_slow = [&](int fd) {
    std::string begin(8, '\0'), params;
    begin[1] = FCGI_RESPONDER;
    for (auto& [k, v] : slow) warm::EncodePair(k, v, &params);
    return warm::WriteStream(fd, FCGI_BEGIN_REQUEST, 1, begin) &&
           warm::WriteStream(fd, FCGI_PARAMS, 1, params) &&
           warm::WriteStream(fd, FCGI_PARAMS, 1, "");
  };
  // Each of the first two is served (its program has begun its answer)
  // before the next one comes.
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(begin_slow(fd));
    warm::RecordReader reader(fd);
    std::string out;
    warm::Record rec;
    while (out.find("waiting") == std::string::npos) {
      while (reader.Next(&rec))
        if (rec.type == FCGI_STDOUT) out += rec.content;
      if (out.find("waiting") == std::string::npos) {
        ASSERT_GT(reader.Fill(), 0) << out;
      }
    }
  }
  Reply third = s.Send(slow, "", 20);
  EXPECT_TRUE(third.complete) << s.Errors();
  EXPECT_EQ("503", third.Status()) << third.out;
  Reply other = s.Request("/echo.cgi", "other");
  EXPECT_TRUE(other.complete);
  EXPECT_EQ("argc=1 method=GET query=other argv0=echo\n", other.Body());
  // Once they are gone, the address is served again.
  for (int fd : held) close(fd);
  Reply again;
  for (int i = 0; i < 200; ++i) {
    again = s.Send({{"SCRIPT_NAME", "/echo.cgi"}, {"REMOTE_ADDR", "192.0.2.7"}});
    if (!again.complete || again.Status() != "503") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again.complete);
  EXPECT_EQ("", again.Status()) << again.out;
}

TEST(WarmServer, ThousandRequestsLeaveNothingInTheServer) {
  // Every request comes from one client, which may use the whole pool.
  Server s(ModulesFor(), {"--max-children", "4", "--per-address", "4"});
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
  // The same relays, none a zombie, each with its spawner and every
  // request's process reaped (what stays is the one spare, waiting for the
  // next request), and nothing kept of the requests in the server or its
  // relays.
  std::map<pid_t, char> now = Children(s.pid());
  ASSERT_EQ(relays.size(), now.size());
  for (const auto& [pid, state] : now) {
    ASSERT_EQ(1u, before.count(pid)) << "a relay was replaced";
    EXPECT_NE('Z', state);
    std::map<pid_t, char> spawner = Children(pid);
    ASSERT_EQ(1u, spawner.size()) << spawner.size() << " processes under relay " << pid;
    std::map<pid_t, char> left;
    for (int i = 0; i < 200 && (left = Children(spawner.begin()->first)).size() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1u, left.size()) << left.size() << " processes under the spawner of " << pid;
    EXPECT_EQ('S', left.begin()->second) << "the spare of relay " << pid;
    // The pipes of a relay's next spare reach it from the spawner a moment
    // after the spare is made, so either count may be taken with or without
    // them (four descriptors); a descriptor kept per request would show as
    // hundreds after these 800 requests.
    EXPECT_LE(std::abs(OpenDescriptors(pid) - before[pid].first), 4) << "relay " << pid;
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
