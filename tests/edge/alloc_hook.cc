// The malloc family of the test program, over glibc's own entry points, so
// that every allocation of the library, json-c, libstdc++ and libc itself
// passes the countdown of alloc_hook.h.
#include "alloc_hook.h"

#include <errno.h>
#include <execinfo.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace {

long g_left = -1;  // allocations that may still succeed; -1: not armed
bool g_failed = false;

#ifndef VT_ADDRESS_SANITIZER
bool g_inside = false;  // in the hook's own look at the stack

// The code of the platform stand-in. It stands for the appliance's own
// platform libraries, whose allocations are not the library's to handle:
// what they allocate always succeeds.
struct Range {
  uintptr_t begin, end;
};
Range g_platform[8];
int g_platform_count = 0;

int FindPlatform(struct dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libvelkplatform") == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum && g_platform_count < 8; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    g_platform[g_platform_count++] = {begin, begin + ph.p_memsz};
  }
  return 1;
}

bool FromPlatform() {
  void* frames[64];
  g_inside = true;
  int n = backtrace(frames, 64);
  g_inside = false;
  for (int i = 0; i < n; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    for (int k = 0; k < g_platform_count; ++k) {
      if (pc >= g_platform[k].begin && pc < g_platform[k].end) return true;
    }
  }
  return false;
}

bool Fails() {
  if (g_left < 0 || g_inside) return false;
  if (FromPlatform()) return false;
  if (g_left == 0) {
    g_failed = true;
    return true;
  }
  --g_left;
  return false;
}

#endif

}  // namespace

namespace edgetest {

void ArmAllocations(long n) {
#ifndef VT_ADDRESS_SANITIZER
  if (g_platform_count == 0) dl_iterate_phdr(FindPlatform, nullptr);
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder now, not inside an allocation
#endif
  g_failed = false;
  g_left = n;
}

bool DisarmAllocations() {
  g_left = -1;
  return g_failed;
}

}  // namespace edgetest

#ifndef VT_ADDRESS_SANITIZER

extern "C" {

void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t align, size_t n);
void __libc_free(void* p);

void* malloc(size_t n) {
  if (Fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
  if (Fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  if (n != 0 && Fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t align, size_t n) {
  if (Fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) { return memalign(4096, n); }

}  // extern "C"

#endif
