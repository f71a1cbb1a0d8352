// Out of memory on demand: the address space limited to what is mapped now,
// and every block malloc can still give taken, so that the next allocation
// of the code under test fails. For a child process only (vt::RunChild);
// the sanitizers reserve far more address space than such a limit allows.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

// Under AddressSanitizer an address-space limit cannot be set: a test that
// needs one calls VT_SKIP_UNDER_ADDRESS_SANITIZER() first.
#if defined(__SANITIZE_ADDRESS__)
#define VT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef VT_ADDRESS_SANITIZER
#define VT_SKIP_UNDER_ADDRESS_SANITIZER() \
  GTEST_SKIP() << "address-space limit under AddressSanitizer"
#else
#define VT_SKIP_UNDER_ADDRESS_SANITIZER() static_cast<void>(0)
#endif

namespace vt {

// Take() takes every block, largest first; Release() gives them back.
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

}  // namespace vt
