// Slow clients against the demo: many connections from a few other loopback
// addresses that send their request a byte at a time. A signed-in user's
// page must still be answered while they go on: the programs' pool through
// velkwarm is shared out by client address, and lighttpd keeps room for
// more connections than one address trickles.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "site.h"

namespace {

using e2e::Response;
using e2e::Serve;
using e2e::Site;

// Connections to the site from the given source addresses, each sent head
// and then one more byte per round, until the end of the test.
class Trickle {
 public:
  Trickle(const Site& site, const std::vector<std::string>& from, int per_address,
          const std::string& head) {
    const std::string base = site.BaseUrl();
    const int port = atoi(base.substr(base.rfind(':') + 1).c_str());
    for (const std::string& address : from) {
      for (int i = 0; i < per_address; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in src = {}, dst = {};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &src.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        dst.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
            send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
          ADD_FAILURE() << "a slow connection from " << address << " did not start";
          if (fd >= 0) close(fd);
          continue;
        }
        fds_.push_back(fd);
      }
    }
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!stop_) {
        for (int fd : fds_) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++rounds_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
      }
    });
  }
  ~Trickle() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  // Waits until every connection has been sent n more bytes.
  void AwaitRounds(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return rounds_ >= n; });
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  int rounds_ = 0;
  std::thread thread_;
};

struct Flood {
  const char* name;
  Serve serve;
  std::vector<std::string> from;
  int per_address;
  std::string head;
};

// The user's page must come well within the flood, which lasts until the
// test ends: a generous bound, far below what holding the pool or the
// connections would cost (the programs' own 60 s form deadline).
constexpr const char* kPageBound = "20";

TEST(E2EFlood, ASignedInUsersPageIsAnsweredWhileSlowClientsRun) {
  const Flood floods[] = {
      // Login forms whose bodies never end, from five addresses, through
      // velkwarm: more than its pool.
      {"slow bodies through velkwarm",
       Serve::kWarmLighttpd,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       8,
       "POST /index.cgi?enable_velk_token=yes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n"
       "username="},
      // Request headers that never end, from one address, at the CGI demo:
      // more connections than lighttpd took before.
      {"slow headers at the CGI demo",
       Serve::kCgi,
       {"127.0.0.2"},
       80,
       "GET /index.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    Site site(flood.serve);
    ASSERT_TRUE(site.ok());
    const std::string jar = site.dir() + "/flood.jar";
    Response login = site.Login(site.user(), site.password(), jar);
    ASSERT_EQ(303, login.status) << login.headers << login.body;
    {
      Trickle trickle(site, flood.from, flood.per_address, flood.head);
      ASSERT_EQ(flood.from.size() * static_cast<size_t>(flood.per_address), trickle.size());
      trickle.AwaitRounds(5);
      Response page = site.Curl("/session.cgi", {"--max-time", kPageBound}, jar);
      EXPECT_EQ(200, page.status) << "curl " << page.exit_code << "\n" << site.Logs();
      EXPECT_NE(std::string::npos, page.body.find("<dd id=\"user\">" + site.user() + "</dd>"))
          << page.body;
    }
  }
}

}  // namespace
