// The delimiter search of the copies against memmem, the reference: the
// same first occurrence (or none) for every placement of the delimiter,
// for near misses and for a delimiter the buffer's end cuts off; each way
// of searching (AVX2 where the processor has it, SSE2, memmem) alike.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "upload/upload_internal.h"

namespace {

const char* Reference(const char* u, size_t len, const std::string& d) {
  return static_cast<const char*>(memmem(u, len, d.data(), d.size()));
}

using velk::upload::DelimiterSearch;
constexpr DelimiterSearch kWays[] = {DelimiterSearch::kBest, DelimiterSearch::kSse2,
                                     DelimiterSearch::kPlain};

const char* Find(DelimiterSearch how, const char* u, size_t len, const std::string& d) {
  return velk::upload::FindDelimiterWith(how, u, len, d.data(), d.size());
}

TEST(UploadFindDelimiter, SameAsMemmemForEveryPlacement) {
  for (DelimiterSearch how : kWays) {
    SCOPED_TRACE("way " + std::to_string(static_cast<int>(how)));
    std::mt19937 rng(5);
    // The shortest delimiter a request may have, a usual one and the longest.
    const std::vector<std::string> delims = {"\n--x", "\n------VelkBenchBoundary7MA4YWxkTrZu0gW",
                                             "\n--" + std::string(70, 'b')};
    for (const std::string& d : delims) {
      SCOPED_TRACE(std::to_string(d.size()) + "-byte delimiter");
      // Lengths around the vector steps (16, 32, 64 bytes) and a large chunk.
      std::vector<size_t> lens;
      for (size_t n = 0; n < 200; ++n) lens.push_back(n);
      lens.push_back(65536 + 13);
      for (size_t len : lens) {
        // One byte of room before the data, so that it starts unaligned too.
        std::vector<char> store(len + 1);
        char* u = store.data() + 1;
        // Many line feeds and boundary ends, to give the search candidates.
        auto fill = [&] {
          for (size_t i = 0; i < len; ++i) {
            unsigned r = rng() % 8;
            u[i] = r == 0 ? '\n' : r == 1 ? d.back() : static_cast<char>(rng());
          }
        };
        std::vector<size_t> at;
        for (size_t p = 0; p < len && p < 80; ++p) at.push_back(p);
        for (size_t p = len > 80 ? len - 80 : 80; p < len; ++p) at.push_back(p);
        for (size_t p : at) {
          fill();
          // The whole delimiter at p, or as much of it as fits (cut off).
          memcpy(u + p, d.data(), std::min(d.size(), len - p));
          ASSERT_EQ(Find(how, u, len, d), Reference(u, len, d)) << "at " << p << " of " << len;
          // Near misses: first and last bytes right, one byte between wrong.
          if (p + d.size() <= len && d.size() > 2) {
            u[p + 1 + rng() % (d.size() - 2)] ^= 0x20;
            ASSERT_EQ(Find(how, u, len, d), Reference(u, len, d))
                << "near miss at " << p << " of " << len;
          }
        }
        fill();
        ASSERT_EQ(Find(how, u, len, d), Reference(u, len, d)) << "random " << len;
      }
    }
  }
}

// Two delimiters in one buffer: the first is the one, also when both lie
// in one vector step or the first is a near miss.
TEST(UploadFindDelimiter, FirstOfSeveral) {
  const std::string d = "\n--abc";
  std::string u(300, 'z');
  for (DelimiterSearch how : kWays) {
    const size_t cases[][2] = {{3, 9}, {3, 40}, {58, 64}, {100, 250}, {290, 296}};
    for (const auto& c : cases) {
      std::string b = u;
      b.replace(c[0], d.size(), d);
      if (c[1] + d.size() <= b.size()) b.replace(c[1], d.size(), d);
      EXPECT_EQ(Find(how, b.data(), b.size(), d), b.data() + c[0]);
      b[c[0] + 3] = 'X';  // the first becomes a near miss
      EXPECT_EQ(Find(how, b.data(), b.size(), d),
                c[1] + d.size() <= b.size() ? b.data() + c[1] : nullptr);
    }
  }
}

}  // namespace
