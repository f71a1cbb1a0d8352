// The warm server as a web server speaks to it: FastCGI over its Unix
// socket, with test modules that echo, keep process-wide state, crash and
// hang. Every request must run in a process of its own, forked from the
// server's pristine state, and the server must not keep anything of it.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/write_all.h"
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

// A record as a web server may frame it: any length, with padding of any
// content.
std::string Framed(int type, int id, const std::string& content, int padding = 0) {
  std::string r(8, '\0');
  r[0] = FCGI_VERSION_1;
  r[1] = static_cast<char>(type);
  r[2] = static_cast<char>(id >> 8);
  r[3] = static_cast<char>(id & 0xff);
  r[4] = static_cast<char>(content.size() >> 8);
  r[5] = static_cast<char>(content.size() & 0xff);
  r[6] = static_cast<char>(padding);
  return r + content + std::string(static_cast<size_t>(padding), 'p');
}

// The request's head (id 1) as every case below sends it, for the echo module.
std::string EchoHead(size_t length) {
  std::string begin(8, '\0'), params;
  begin[1] = FCGI_RESPONDER;
  warm::EncodePair("SCRIPT_NAME", "/echo.cgi", &params);
  warm::EncodePair("REQUEST_METHOD", "POST", &params);
  warm::EncodePair("QUERY_STRING", "framed", &params);
  warm::EncodePair("CONTENT_LENGTH", std::to_string(length), &params);
  return Framed(FCGI_BEGIN_REQUEST, 1, begin) + Framed(FCGI_PARAMS, 1, params) +
         Framed(FCGI_PARAMS, 1, "");
}

// What came back on a connection until request 1 ended (or wait_s passed).
struct Answers {
  bool complete = false;
  uint32_t app_status = 0;
  std::string out, err;
  int values_results = 0;    // FCGI_GET_VALUES_RESULT records
  std::vector<int> refused;  // ids ended with FCGI_CANT_MPX_CONN
};

Answers ReadAnswers(int fd, int wait_s) {
  Answers a;
  warm::RecordReader reader(fd);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  while (!a.complete && std::chrono::steady_clock::now() < until) {
    warm::Record rec;
    while (!a.complete && reader.Next(&rec)) {
      const unsigned char* c = reinterpret_cast<const unsigned char*>(rec.content.data());
      if (rec.type == FCGI_GET_VALUES_RESULT) ++a.values_results;
      if (rec.type == FCGI_END_REQUEST && rec.request_id != 1 && rec.content.size() >= 5 &&
          c[4] == FCGI_CANT_MPX_CONN)
        a.refused.push_back(rec.request_id);
      if (rec.request_id != 1) continue;
      if (rec.type == FCGI_STDOUT) a.out += rec.content;
      if (rec.type == FCGI_STDERR) a.err += rec.content;
      if (rec.type == FCGI_END_REQUEST && rec.content.size() >= 4) {
        a.app_status =
            (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | c[3];
        a.complete = true;
      }
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (a.complete || poll(&p, 1, 200) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && reader.Fill() <= 0) break;
  }
  return a;
}

// The body reaches the program byte for byte however the web server frames
// it: records of any size with padding, one byte a record, the largest
// records, the records of other streams and requests in between (which are
// answered as they come), and all of it arriving a few bytes at a time so
// that headers, contents and padding are cut anywhere.
TEST(WarmServer, TheBodyReachesTheProgramHoweverItIsFramed) {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  std::string values;
  warm::EncodePair(FCGI_MAX_CONNS, "", &values);
  std::string other_begin(8, '\0');
  other_begin[1] = FCGI_RESPONDER;

  struct Case {
    const char* what;
    std::string body;
    std::function<std::string(const std::string&)> frame;
    size_t piece = 0;  // written this many bytes at a time (0: at once)
    int values_results = 0;
    std::vector<int> refused;
  };
  auto stream = [](const std::string& b, size_t step, int padding) {
    std::string out;
    for (size_t at = 0; at < b.size(); at += step)
      out += Framed(FCGI_STDIN, 1, b.substr(at, step), padding);
    return out + Framed(FCGI_STDIN, 1, "", padding);
  };
  const std::string small = body.substr(0, 5000);
  const std::vector<Case> cases = {
      {"padded records of odd sizes",
       body,
       [&](const std::string& b) { return stream(b, 8191, 7); },
       0,
       0,
       {}},
      {"the largest records, padded to 8",
       body,
       [&](const std::string& b) { return stream(b, 0xffff, 1); },
       0,
       0,
       {}},
      {"one byte a record", small, [&](const std::string& b) { return stream(b, 1, 0); }, 0, 0, {}},
      {"other records between",
       body,
       [&](const std::string& b) {
         std::string half = stream(b.substr(0, 100000), 30000, 3);
         half.resize(half.size() - 11);  // not yet its end
         return half + Framed(FCGI_GET_VALUES, 0, values, 2) +
                Framed(FCGI_BEGIN_REQUEST, 2, other_begin) + Framed(FCGI_STDIN, 2, "not this") +
                Framed(FCGI_DATA, 1, "nor this", 5) + stream(b.substr(100000), 65000, 0);
       },
       0,
       1,
       {2}},
      {"a few bytes at a time",
       small,
       [&](const std::string& b) { return stream(b, 700, 5); },
       3,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server s(ModulesFor(), {"--max-children", "1"});
    ASSERT_TRUE(s.running()) << s.Errors();
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    const std::string all = EchoHead(c.body.size()) + c.frame(c.body);
    // Written by a thread of its own: the answer comes while it writes.
    std::thread writer([&] {
      size_t step = c.piece == 0 ? all.size() : c.piece;
      for (size_t at = 0; at < all.size(); at += step)
        if (!velk::WriteAll(fd, all.data() + at, std::min(step, all.size() - at))) return;
    });
    Answers a = ReadAnswers(fd, 60);
    writer.join();
    close(fd);
    ASSERT_TRUE(a.complete) << s.Errors();
    EXPECT_EQ(3u, a.app_status);
    const std::string head = "argc=1 method=POST query=framed argv0=echo\n";
    size_t at = a.out.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, at) << a.out.substr(0, 200);
    EXPECT_TRUE(a.out.substr(at + 4) == head + c.body)
        << a.out.size() << " bytes of output; " << a.out.substr(at + 4, 200);
    EXPECT_EQ(c.values_results, a.values_results);
    EXPECT_EQ(c.refused, a.refused);
  }
}

// A program that closes its input before all of the body came is answered
// all the same: the rest of the body is read and dropped (so the web
// server's writes go on), and with a pool of one the next request is served.
TEST(WarmServer, ABodyAfterTheProgramClosedItsInputIsDropped) {
  Server s(ModulesFor(), {"--max-children", "1"});
  ASSERT_TRUE(s.running()) << s.Errors();
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  const std::string part(1 << 20, 'u');
  std::string begin(8, '\0'), params;
  begin[1] = FCGI_RESPONDER;
  warm::EncodePair("SCRIPT_NAME", "/fault.cgi", &params);
  warm::EncodePair("QUERY_STRING", "noinput", &params);
  warm::EncodePair("REQUEST_METHOD", "POST", &params);
  warm::EncodePair("CONTENT_LENGTH", std::to_string(4 * part.size()), &params);
  ASSERT_TRUE(warm::WriteStream(fd, FCGI_BEGIN_REQUEST, 1, begin) &&
              warm::WriteStream(fd, FCGI_PARAMS, 1, params) &&
              warm::WriteStream(fd, FCGI_PARAMS, 1, "") &&
              warm::WriteStream(fd, FCGI_STDIN, 1, part));
  // Once the program says its input is closed, the rest comes.
  warm::RecordReader reader(fd);
  std::string out;
  warm::Record rec;
  while (out.find("closed") == std::string::npos) {
    while (reader.Next(&rec))
      if (rec.type == FCGI_STDOUT) out += rec.content;
    if (out.find("closed") == std::string::npos) {
      ASSERT_GT(reader.Fill(), 0) << out;
    }
  }
  bool sent = true;
  for (int i = 0; i < 3 && sent; ++i) sent = warm::WriteStream(fd, FCGI_STDIN, 1, part);
  sent = sent && warm::WriteStream(fd, FCGI_STDIN, 1, "");
  EXPECT_TRUE(sent) << "the relay stopped reading the body";
  vt::WriteFile(s.root().dir() + "/go", "");
  bool complete = false;
  while (!complete) {
    while (!complete && reader.Next(&rec)) {
      if (rec.type == FCGI_STDOUT) out += rec.content;
      complete = rec.type == FCGI_END_REQUEST;
    }
    if (!complete && reader.Fill() <= 0) break;
  }
  close(fd);
  EXPECT_TRUE(complete) << s.Errors();
  EXPECT_EQ("Content-Type: text/plain\r\n\r\nclosed\ndone\n", out);
  Reply next = s.Request("/echo.cgi", "after", "and its body", 60);
  EXPECT_TRUE(next.complete) << s.Errors();
  EXPECT_EQ("argc=1 method=POST query=after argv0=echo\nand its body", next.Body());
}

// A web server that stops in the middle of a body holds its relay no
// longer than the request's time-out, wherever in the stream it stops: the
// program (which waits for the rest) is ended, the request answered as
// timed out, and with a pool of one the next request is served.
TEST(WarmServer, ABodyThatStopsHoldsItsRelayNoLongerThanTheTimeout) {
  std::string begin(8, '\0'), params;
  begin[1] = FCGI_RESPONDER;
  warm::EncodePair("SCRIPT_NAME", "/fault.cgi", &params);
  warm::EncodePair("QUERY_STRING", "wait", &params);
  warm::EncodePair("REQUEST_METHOD", "POST", &params);
  warm::EncodePair("CONTENT_LENGTH", "1000000", &params);
  const std::string head = Framed(FCGI_BEGIN_REQUEST, 1, begin) + Framed(FCGI_PARAMS, 1, params) +
                           Framed(FCGI_PARAMS, 1, "");
  const std::string record = Framed(FCGI_STDIN, 1, std::string(40000, 'x'), 3);
  const std::vector<std::pair<const char*, std::string>> stops = {
      {"between records", record},
      {"inside a header", record + record.substr(0, 5)},
      {"inside a record's content", record + record.substr(0, 20000)},
      {"inside its padding", record.substr(0, record.size() - 1)},
  };
  for (const auto& [where, sent] : stops) {
    SCOPED_TRACE(where);
    Server s(ModulesFor(), {"--max-children", "1", "--timeout", "2"});
    ASSERT_TRUE(s.running()) << s.Errors();
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(velk::WriteAll(fd, head + sent));
    Answers stalled = ReadAnswers(fd, 60);
    EXPECT_TRUE(stalled.complete) << "the relay still waits for the body; " << s.Errors();
    EXPECT_EQ(124u, stalled.app_status);
    EXPECT_NE(std::string::npos, stalled.out.find("waiting")) << stalled.out;
    EXPECT_NE(std::string::npos, stalled.err.find("timed out")) << stalled.err;
    Reply next = s.Request("/echo.cgi", "after", "", 60);
    EXPECT_TRUE(next.complete) << s.Errors();
    EXPECT_EQ("argc=1 method=GET query=after argv0=echo\n", next.Body());
    close(fd);
  }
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
