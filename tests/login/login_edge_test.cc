// The login and address functions called from C when memory runs out: each
// gives its failure value and one log line instead of letting an exception
// end the CGI program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "login_fixture.h"

namespace {

// Takes every block malloc can still give (the address space limited to
// what is mapped now), largest first; Release gives them back.
struct Exhausted {
  void* head = nullptr;
  bool Take() {
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) return false;
    fclose(statm);
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize());
    struct rlimit rl = {limit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return false;
    for (size_t size : {size_t{1} << 20, size_t{1} << 12, size_t{64}, size_t{16}}) {
      while (void* p = malloc(size)) {
        *static_cast<void**>(p) = head;
        head = p;
      }
    }
    return true;
  }
  void Release() {
    while (head != nullptr) {
      void* next = *static_cast<void**>(head);
      free(head);
      head = next;
    }
  }
};

TEST(LoginEdge, OutOfMemoryGivesTheFailureValue) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limit under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "address-space limit under AddressSanitizer";
#endif
#endif
  loginfx::World w;
  vt::ChildResult r = loginfx::Run(loginfx::Request(), [] {
    // Whatever is set up once per process is set up before.
    if (VelkCgiIsDeniedIP(loginfx::kClient) != 0) return 90;
    AutoBlockFailLoginSet(nullptr, nullptr);
    Exhausted memory;
    if (!memory.Take()) return 91;
    char addr[64] = "";
    LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL);
    int denied = VelkCgiIsDeniedIP(loginfx::kClient);
    int remote = VelkCgiGetRemoteIP(addr, sizeof addr);
    int test = VelkCgiTestLogin(&info, nullptr);
    AutoBlockFailLoginSet(loginfx::kClient, "VOS");
    memory.Release();
    printf("%d %d %d", denied, remote, test);
    return 0;
  });
  ASSERT_TRUE(r.returned) << "signal " << r.signal << ", exit " << r.exit_code << "\n" << r.err;
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "1 -1 -4") << "denied (fails closed), no address, error";
  for (const char* fn :
       {"VelkCgiIsDeniedIP", "VelkCgiGetRemoteIP", "VelkCgiTestLogin", "AutoBlockFailLoginSet"}) {
    EXPECT_TRUE(r.Logged(std::string("velkcgi: ") + fn + " failed: out of memory")) << fn << "\n"
                                                                                    << r.LogText();
  }
  EXPECT_EQ(w.Attempts(loginfx::kClient), 0);
}

}  // namespace
