// A POST of 1,000 parameters (64 KiB of application/x-www-form-urlencoded
// text, with percent-escapes and '+') read from standard input, parsed into
// the context and every parameter looked up, against reading the same bytes
// from standard input and nothing else. Standard input is a pipe that holds
// the whole body before each iteration, as a web server's would.
//
//   BM_PostParamsParsedAndLookedUp  VelkCgiGetCGIParam of each name (the
//                                   first one reads and parses the body)
//   BM_PostBodyReadOnly             read(0) until the 65,536 bytes are in
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velkcgi.h"

namespace {

constexpr int kParams = 1000;
constexpr size_t kBodySize = 65536;

struct Body {
  std::string text;
  std::vector<std::string> names;
  std::vector<std::string> values;  // decoded
};

// p0000=...&p0001=...: every value is mostly letters with a "%2F" and a
// "+" in it; the last value is padded so that the body is exactly 64 KiB.
const Body& TheBody() {
  static Body b = [] {
    Body out;
    const size_t fixed = kParams * 6 + (kParams - 1);  // "pNNNN=" and '&'
    const size_t per = (kBodySize - fixed) / kParams;
    for (int i = 0; i < kParams; ++i) {
      char name[8];
      snprintf(name, sizeof name, "p%04d", i);
      size_t len = i == kParams - 1 ? kBodySize - fixed - per * (kParams - 1) : per;
      std::string enc = "a%2Fb+";
      std::string dec = "a/b ";
      while (enc.size() < len) {
        char c = static_cast<char>('a' + (enc.size() + i) % 26);
        enc += c;
        dec += c;
      }
      if (i > 0) out.text += '&';
      out.text += name;
      out.text += '=';
      out.text += enc;
      out.names.push_back(name);
      out.values.push_back(dec);
    }
    if (out.text.size() != kBodySize) {
      fprintf(stderr, "body is %zu bytes\n", out.text.size());
      exit(1);
    }
    return out;
  }();
  return b;
}

// Makes standard input a pipe that holds the whole body.
void RefillStdin(const std::string& body) {
  int p[2];
  if (pipe(p) != 0) exit(1);
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(p[1], body.data() + done, body.size() - done);
    if (n <= 0) exit(1);
    done += static_cast<size_t>(n);
  }
  close(p[1]);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
}

void SetRequest(const Body& b) {
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  setenv("CONTENT_LENGTH", std::to_string(b.text.size()).c_str(), 1);
}

void BM_PostParamsParsedAndLookedUp(benchmark::State& state) {
  const Body& b = TheBody();
  SetRequest(b);
  // Check once that every value arrives decoded.
  RefillStdin(b.text);
  {
    CgiContext ctx{};
    for (int i = 0; i < kParams; ++i) {
      const char* v = VelkCgiGetCGIParam(&ctx, b.names[i].c_str(), nullptr);
      if (v == nullptr || b.values[i] != v) {
        state.SkipWithError("a parameter was lost or decoded wrongly");
        VelkCgiFree(&ctx);
        return;
      }
    }
    VelkCgiFree(&ctx);
  }
  for (auto _ : state) {
    state.PauseTiming();
    RefillStdin(b.text);
    state.ResumeTiming();
    CgiContext ctx{};
    size_t total = 0;
    for (int i = 0; i < kParams; ++i) {
      const char* v = VelkCgiGetCGIParam(&ctx, b.names[i].c_str(), "");
      total += v[0];
    }
    benchmark::DoNotOptimize(total);
    VelkCgiFree(&ctx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.text.size()));
}

void BM_PostBodyReadOnly(benchmark::State& state) {
  const Body& b = TheBody();
  std::vector<char> buf(b.text.size() + 1);
  for (auto _ : state) {
    state.PauseTiming();
    RefillStdin(b.text);
    state.ResumeTiming();
    size_t got = 0;
    while (got < b.text.size()) {
      ssize_t n = read(STDIN_FILENO, buf.data() + got, b.text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    benchmark::DoNotOptimize(buf.data());
    if (got != b.text.size()) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.text.size()));
}

BENCHMARK(BM_PostParamsParsedAndLookedUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostBodyReadOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
