// The delimiter search of the copies (FindDelimiter, upload_internal.h).
//
// The copies search every chunk right after reading it, while it is still
// in the cache, so the search runs at the speed of its compares. A
// delimiter begins with a line feed and ends with the boundary's last
// character: each step compares those two bytes at 32 (AVX2) or 16 (SSE2)
// positions at once, and only a position where both match is compared in
// full. Binary data has a line feed every 256 bytes or so, but both bytes
// at the right distance only every 64 KiB, so nearly every step is two
// loads, two compares and a test. Elsewhere: memmem.
#include <cstdint>
#include <cstring>

#include "upload/upload_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VELK_FIND_X86 1
#endif

namespace velk {
namespace upload {
namespace {

#ifdef VELK_FIND_X86

// The full compare of a candidate whose first and last bytes matched.
inline bool Middle(const char* at, const char* delim, size_t d) {
  return memcmp(at + 1, delim + 1, d - 2) == 0;
}

// Candidates at u + base + k for each bit k of mask.
inline const char* Candidates(uint64_t mask, const char* u, size_t base, const char* delim,
                              size_t d) {
  while (mask != 0) {
    const size_t k = static_cast<size_t>(__builtin_ctzll(mask));
    if (Middle(u + base + k, delim, d)) return u + base + k;
    mask &= mask - 1;
  }
  return nullptr;
}

// What neither vector loop covers: the last starts, one at a time.
const char* Tail(const char* u, size_t i, size_t starts, const char* delim, size_t d) {
  for (; i < starts; ++i)
    if (u[i] == delim[0] && u[i + d - 1] == delim[d - 1] && Middle(u + i, delim, d)) return u + i;
  return nullptr;
}

// The starts among u[0, 32) where the first byte is first and the byte
// d - 1 further on (at e) is last.
__attribute__((target("avx2"))) inline uint64_t Block32(const char* u, const char* e, __m256i first,
                                                        __m256i last) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e));
  const __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
  return static_cast<uint32_t>(_mm256_movemask_epi8(m));
}

__attribute__((target("avx2"))) const char* FindAvx2(const char* u, size_t len, const char* delim,
                                                     size_t d) {
  const __m256i first = _mm256_set1_epi8(delim[0]);
  const __m256i last = _mm256_set1_epi8(delim[d - 1]);
  const size_t starts = len - d + 1;  // a delimiter may begin at u[0, starts)
  const char* e = u + d - 1;
  size_t i = 0;
  for (; i + 64 <= starts; i += 64) {
    const uint64_t mask =
        Block32(u + i, e + i, first, last) | Block32(u + i + 32, e + i + 32, first, last) << 32;
    if (mask != 0)
      if (const char* hit = Candidates(mask, u, i, delim, d)) return hit;
  }
  for (; i + 32 <= starts; i += 32) {
    const uint64_t mask = Block32(u + i, e + i, first, last);
    if (mask != 0)
      if (const char* hit = Candidates(mask, u, i, delim, d)) return hit;
  }
  return Tail(u, i, starts, delim, d);
}

const char* FindSse2(const char* u, size_t len, const char* delim, size_t d) {
  const __m128i first = _mm_set1_epi8(delim[0]);
  const __m128i last = _mm_set1_epi8(delim[d - 1]);
  const size_t starts = len - d + 1;
  const char* e = u + d - 1;
  size_t i = 0;
  auto block = [&](size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + at));
    const __m128i m = _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m)));
  };
  for (; i + 64 <= starts; i += 64) {
    const uint64_t mask =
        block(i) | block(i + 16) << 16 | block(i + 32) << 32 | block(i + 48) << 48;
    if (mask != 0)
      if (const char* hit = Candidates(mask, u, i, delim, d)) return hit;
  }
  for (; i + 16 <= starts; i += 16) {
    const uint64_t mask = block(i);
    if (mask != 0)
      if (const char* hit = Candidates(mask, u, i, delim, d)) return hit;
  }
  return Tail(u, i, starts, delim, d);
}

// AVX2 needs the processor's support and the system's saving of the
// 256-bit registers (OSXSAVE and XCR0's SSE and AVX state).
bool HaveAvx2() {
  unsigned a, b, c, d;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, a, b, c, d);
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}

#endif

}  // namespace

const char* FindDelimiterWith(DelimiterSearch how, const char* u, size_t len, const char* delim,
                              size_t d) {
  if (d == 0 || len < d) return nullptr;
#ifdef VELK_FIND_X86
  if (d >= 2 && how != DelimiterSearch::kPlain) {
    // Asked once, on the first search (no start-up work).
    static const bool avx2 = HaveAvx2();
    return avx2 && how == DelimiterSearch::kBest ? FindAvx2(u, len, delim, d)
                                                 : FindSse2(u, len, delim, d);
  }
#else
  (void)how;
#endif
  // glibc's memmem skips by the needle's shape: binary data holds a line
  // feed every few hundred bytes, which a memchr on the first byte would
  // stop at each time.
  return static_cast<const char*>(memmem(u, len, delim, d));
}

const char* FindDelimiter(const char* u, size_t len, const char* delim, size_t d) {
  return FindDelimiterWith(DelimiterSearch::kBest, u, len, delim, d);
}

}  // namespace upload
}  // namespace velk
