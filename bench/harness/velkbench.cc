// velkbench: the benchmark harness. Makes its inputs in a scratch directory,
// times the bench programs as whole processes (the web server starts one
// process per request), runs the Google Benchmark programs, and writes the
// report: every figure is the median of repeated runs, and every ratio is
// taken against a reference measured in the same run, in interleaved
// order, because absolute times on a shared machine drift.
//
//   velkbench --scratch DIR --out FILE [--notes FILE] [--commit TEXT] [--quick]
//             [--only store|uploads|startup|passkey|params]   (one part alone)
//             [--max-upload MIB]   (no upload bodies above MIB)
//             [--private-etc]   (/etc is a private overlay: bench/run.sh's
//                               namespace; the logins through real PAM)
//
// --quick makes small inputs and few runs (a check of the harness itself;
// its figures mean little).
#include <crypt.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util.h"

namespace vb {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

struct Options {
  std::string scratch;
  std::string out;
  std::string notes;
  std::string commit;
  std::string layout;  // how the programs find the libraries (bench/run.sh)
  bool quick = false;
  // --only store: the session-store measurements alone (the authorized
  // requests, the sweep, login); --only uploads: the uploads alone;
  // --only startup: what every process pays (start-up, hello, the
  // authorized requests without the sweep); --only passkey: the logins
  // (password and passkey sign-in, interleaved); --only params: the form
  // POSTs (peak memory, the 1,000 parameters in a fresh process). For a
  // report of those.
  std::string only;
  // --max-upload MIB: the uploads above that size are left out (a partial
  // report, for a run where time or disk is short).
  uint64_t max_upload_mib = 0;
  // --private-etc: /etc is an overlay of a private mount namespace (bench/
  // run.sh's), so a user and a PAM service may be written into it.
  bool private_etc = false;
};

std::string Bin(const char* name) { return std::string(VELKBENCH_BIN_DIR) + "/" + name; }

std::string Fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

void Progress(const std::string& s) {
  fprintf(
      stderr, "[velkbench %s] %s\n",
      [] {
        char b[16];
        time_t t = time(nullptr);
        strftime(b, sizeof b, "%H:%M:%S", localtime(&t));
        return std::string(b);
      }()
          .c_str(),
      s.c_str());
}

// ---- figures ---------------------------------------------------------------

// The samples of one measured thing.
struct Series {
  std::string name;
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  std::vector<long> maxrss_kib;
  double median() const { return Median(seconds); }
  double cpu_median() const { return Median(cpu_seconds); }
  double p25() const { return Percentile(seconds, 0.25); }
  double p75() const { return Percentile(seconds, 0.75); }
  long peak_kib() const {
    return maxrss_kib.empty() ? 0 : *std::max_element(maxrss_kib.begin(), maxrss_kib.end());
  }
};

// Runs every entry of items once per round, in an order that rotates from
// round to round, so that a drift of the machine falls on all of them.
// Each item prepares (untimed) and runs (timed inside); a failed run ends
// the harness with the item's name.
struct Item {
  std::string name;
  std::function<void()> prepare;
  std::function<RunResult()> run;
  std::function<void(const RunResult&)> check;  // untimed, after the run
};

std::map<std::string, Series> Interleave(std::vector<Item>& items, int rounds, int warmup,
                                         int memory_rounds = 0) {
  std::map<std::string, Series> out;
  // Peak memory first, in runs of their own (untimed): the fork of
  // velkbench_spawn would distort the times of short processes.
  if (memory_rounds > 0) {
    MeasureMemoryOfAll(true);
    for (int r = 0; r < memory_rounds; ++r) {
      for (Item& it : items) {
        if (it.prepare) it.prepare();
        RunResult res = it.run();
        if (!res.ok())
          Die(it.name + " failed (status " + std::to_string(res.status) + "), see " + LogFile());
        if (it.check) it.check(res);
        out[it.name].maxrss_kib.push_back(res.maxrss_kib);
      }
    }
    MeasureMemoryOfAll(false);
  }
  const size_t n = items.size();
  for (int r = -warmup; r < rounds; ++r) {
    for (size_t k = 0; k < n; ++k) {
      Item& it = items[(k + static_cast<size_t>(r + warmup)) % n];
      if (it.prepare) it.prepare();
      RunResult res = it.run();
      if (!res.ok())
        Die(it.name + " failed (status " + std::to_string(res.status) + "), see " + LogFile());
      if (it.check) it.check(res);
      if (r < 0) continue;
      Series& s = out[it.name];
      s.name = it.name;
      s.seconds.push_back(res.seconds);
      s.cpu_seconds.push_back(res.cpu_seconds);
      if (res.maxrss_kib >= 0) s.maxrss_kib.push_back(res.maxrss_kib);
    }
  }
  return out;
}

// ---- report pieces -----------------------------------------------------------

struct Goal {
  std::string what;
  std::string figure;     // the measured value, as text
  std::string reference;  // what it is compared with
  double ratio = NAN;
  std::string ratio_text;  // how the ratio is formed
  std::string goal;        // "≥ 0.95", "—"
  bool has_goal = false;
  bool met = true;
};

struct Report {
  Machine machine;
  Options opt;
  std::vector<Goal> goals;
  std::vector<std::string> sections;  // markdown blocks
  std::vector<std::string> skipped;
  std::string load_start;  // /proc/loadavg's three averages when the run began
};

// The load averages (1, 5, 15 minutes) of the machine now, for the report:
// on a shared machine they say how far its figures can be trusted.
std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  std::istringstream in(text);
  std::string a, b, c;
  if (!(in >> a >> b >> c)) return "unknown";
  return a + ", " + b + ", " + c;
}

// A table cell: a '|' would end it, even inside a code span (GFM).
std::string Esc(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string Ms(double s) { return Fmt("%.3f ms", s * 1e3); }
std::string Sec(double s) { return Fmt("%.3f s", s); }
std::string MiB(long kib) { return Fmt("%.1f MiB", static_cast<double>(kib) / 1024.0); }

std::string SeriesRow(const Series& s, const std::function<std::string(double)>& f) {
  return "| " + s.name + " | " + f(s.median()) + " | " + f(s.p25()) + " – " + f(s.p75()) + " | " +
         std::to_string(s.seconds.size()) + " | " + MiB(s.peak_kib()) + " |";
}

// ---- uploads -----------------------------------------------------------------

constexpr const char* kBoundary = "----VelkBenchBoundary7MA4YWxkTrZu0gW";

struct Body {
  std::string path;
  uint64_t size = 0;       // the whole body
  uint64_t data_off = 0;   // where the file data starts
  uint64_t data_size = 0;  // the file data
};

// A multipart body of exactly size bytes: one ordinary field, then the file
// part (pseudo-random bytes, with line feeds as often as in binary data)
// and the closing delimiter (RFC 7578, RFC 2046 5.1.1).
Body MakeBody(const std::string& path, uint64_t size) {
  const std::string b = kBoundary;
  std::string head = "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbench\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + b + "--\r\n";
  Body body{path, size, head.size(), size - head.size() - tail.size()};
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("cannot create " + path);
  auto put = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w <= 0) Die("cannot write " + path);
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
  put(head.data(), head.size());
  // 8 MiB of xorshift bytes, rotated by one byte per repetition.
  std::vector<char> block(8 * kMiB + 4096);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  uint64_t left = body.data_size;
  size_t rot = 0;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, 8 * kMiB));
    put(block.data() + rot, n);
    rot = (rot + 1) % 4096;
    left -= n;
  }
  put(tail.data(), tail.size());
  close(fd);
  if (FileSize(path) != size) Die("body has the wrong size");
  return body;
}

// Whether file holds exactly the body's file data.
bool SameAsData(const Body& body, const std::string& file) {
  if (FileSize(file) != body.data_size) return false;
  int a = open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
  int f = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = a >= 0 && f >= 0;
  std::vector<char> x(kMiB), y(kMiB);
  uint64_t off = 0;
  while (same && off < body.data_size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, body.data_size - off));
    if (pread(a, x.data(), n, static_cast<off_t>(body.data_off + off)) != static_cast<ssize_t>(n) ||
        pread(f, y.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n) ||
        memcmp(x.data(), y.data(), n) != 0)
      same = false;
    off += n;
  }
  if (a >= 0) close(a);
  if (f >= 0) close(f);
  return same;
}

void BaseRoot(const std::string& dir);

struct UploadFigures {
  uint64_t size = 0;
  std::string where;  // the target directory's file system, for the report
  bool disk = true;   // the target is the scratch directory (the report's)
  std::map<std::string, Series> s;
};

const char* kRef = "cat body | cat > file";
const char* kRefSync = "cat body | dd conv=fsync of=file";
const char* kRefEarly = "cat body | bare_synccopy file";
const char* kRefSplice = "cat body | bare_synccopy --splice file";
const char* kFile = "VelkCgiLoadUploadFile";
const char* kNoTrunc = "VelkCgiLoadUploadFileNoTruncate";
const char* kAll = "VelkCgiLoadUploadAll";
const char* kCgicc = "GNU cgicc (whole body in memory, then written and synced)";
constexpr uint64_t kCgiccSize = 256 * kMiB;  // the size of the cgicc comparison

bool HaveCgicc() { return access(Bin("cgicc_upload").c_str(), X_OK) == 0; }

// Uploads body into outdir, with the references: `cat | cat` and the three
// that end with fsync as the copies do (dd, and the best syncing copy with
// each of the two raw copy primitives, read/write and splice).
UploadFigures MeasureUploads(const Options& o, const Body& body, int rounds, bool verify,
                             const std::string& outdir, bool disk) {
  const std::string root = o.scratch + "/uploadroot";
  MkdirP(outdir);
  BaseRoot(root);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "VELKCGI_ROOT=" + root,
      "REQUEST_METHOD=POST",
      std::string("CONTENT_TYPE=multipart/form-data; boundary=") + kBoundary,
      "CONTENT_LENGTH=" + std::to_string(body.size),
      "REMOTE_ADDR=10.0.0.1"};
  const std::string target = outdir + "/file";
  Program cat{{"/bin/cat", body.path}, {"PATH=/usr/bin:/bin"}};

  // Removes what the previous run wrote, then syncs, so that no run pays
  // for the write-back of another one.
  auto clean = [&] {
    EmptyDir(outdir);
    sync();
  };
  // The one file the run left in outdir, with the data the body holds.
  std::map<std::string, bool> verified;
  auto stored = [&](const std::string& name, uint64_t want) {
    return [&, name, want](const RunResult&) {
      std::vector<std::string> files = ListDir(outdir);
      if (files.size() != 1) Die(name + " left " + std::to_string(files.size()) + " files");
      std::string f = outdir + "/" + files[0];
      if (FileSize(f) != want)
        Die(name + " stored " + std::to_string(FileSize(f)) + " bytes, not " +
            std::to_string(want));
      if (verify && want == body.data_size && !verified[name]) {
        if (!SameAsData(body, f)) Die(name + " stored other bytes than the body's file data");
        verified[name] = true;
      }
    };
  };
  auto upload = [&](const char* name, const char* mode) {
    return Item{name, clean,
                [&, mode] {
                  Program p{{Bin("copy_cgi"), mode, outdir}, env};
                  p.memory = true;
                  return RunPipe(cat, p);
                },
                stored(name, body.data_size)};
  };
  std::vector<Item> items;
  items.push_back({kRef, clean,
                   [&] {
                     int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                     Program c{{"/bin/cat"}, {"PATH=/usr/bin:/bin"}, -1, fd, true};
                     RunResult r = RunPipe(cat, c);
                     close(fd);
                     return r;
                   },
                   stored(kRef, body.size)});
  {
    items.push_back({kRefSync, clean,
                     [&] {
                       Program c{{"/bin/dd", "of=" + target, "bs=64K", "conv=fsync", "status=none"},
                                 {"PATH=/usr/bin:/bin"}};
                       c.memory = true;
                       return RunPipe(cat, c);
                     },
                     stored(kRefSync, body.size)});
    items.push_back({kRefEarly, clean,
                     [&] {
                       Program c{{Bin("bare_synccopy"), target}, {"PATH=/usr/bin:/bin"}};
                       c.memory = true;
                       return RunPipe(cat, c);
                     },
                     stored(kRefEarly, body.size)});
    items.push_back(
        {kRefSplice, clean,
         [&] {
           Program c{{Bin("bare_synccopy"), "--splice", target}, {"PATH=/usr/bin:/bin"}};
           c.memory = true;
           return RunPipe(cat, c);
         },
         stored(kRefSplice, body.size)});
  }
  items.push_back(upload(kFile, "file"));
  items.push_back(upload(kNoTrunc, "notruncate"));
  items.push_back(upload(kAll, "all"));
  if (body.size == kCgiccSize && HaveCgicc())
    items.push_back(Item{kCgicc, clean,
                         [&] {
                           Program p{{Bin("cgicc_upload"), outdir}, env};
                           p.memory = true;
                           return RunPipe(cat, p);
                         },
                         stored(kCgicc, body.data_size)});
  UploadFigures f;
  f.size = body.size;
  f.disk = disk;
  Machine m = DescribeMachine(outdir);
  f.where = m.fs_type + " on " + m.fs_source + " (" + outdir + ")";
  f.s = Interleave(items, rounds, 0);
  EmptyDir(outdir);
  return f;
}

std::string SizeText(uint64_t size) {
  return size % kGiB == 0 ? std::to_string(size / kGiB) + " GiB"
                          : std::to_string(size / kMiB) + " MiB";
}

void ReportUploads(Report& rep, const std::vector<UploadFigures>& all) {
  std::ostringstream md;
  md << "### Uploads through a pipe\n\n"
        "`cat body | copy_cgi MODE DIR`: the multipart body (one field, then the file part) "
        "comes through a pipe on standard input as from a web server; `copy_cgi` "
        "(bench/copy_cgi.c) loads the fields and stores the file with the copy named (each "
        "copy ends with fsync, as it must). Before every run the previous output is removed and "
        "the file systems synced; every stored file is checked for its size, and the first of "
        "each copy at 256 MiB and 1 GiB byte for byte. Throughput is body bytes over the wall "
        "time from the start of `cat` to the exit of the last process; peak memory is "
        "`ru_maxrss` of the storing process, from wait4 in `velkbench_spawn` "
        "(bench/harness/spawn.c), which forks a fresh process for it so that the figure does "
        "not include the harness's own memory.\n\n"
        "References besides `cat body | cat > file` (which leaves the data in the page cache): "
        "`dd conv=fsync` (the same copy, then fsync, as the copies do) and `bare_synccopy` "
        "(bench/bare_synccopy.c, the best syncing copy the harness builds: its input pipe "
        "enlarged to 1 MiB, the write-back of every 8 MiB started as soon as it is written "
        "with `sync_file_range`, then fsync), once with reads and writes of 1 MiB through a "
        "buffer and once with `splice` from the pipe into the file (no buffer): the two raw "
        "copy primitives an upload can be built on, measured in the same rounds. The copies "
        "are held against the faster of the two. The set on tmpfs (fsync costs nothing "
        "there) shows what the copies cost apart from the disk. At 256 MiB GNU cgicc "
        "(Debian's libcgicc-dev; bench/cgicc_upload.cc) stores the same file part: it reads the "
        "whole body into memory and parses it, then the program writes the part out and syncs "
        "it.\n\n";
  for (const UploadFigures& f : all) {
    const Series& ref = f.s.at(kRef);
    const double mib = static_cast<double>(f.size) / kMiB;
    const bool splice_faster = f.s.at(kRefSplice).median() < f.s.at(kRefEarly).median();
    const char* best_name = splice_faster ? kRefSplice : kRefEarly;
    const Series& best = f.s.at(best_name);
    const std::string fs = f.disk ? "" : ", output on tmpfs (no disk)";
    md << "#### " << SizeText(f.size) << " body into " << f.where << ", " << ref.seconds.size()
       << " runs each\n\n"
       << "| run | median time | p25 – p75 | throughput (median) | ratio to `cat \\| cat` | "
       << "ratio to `dd conv=fsync` | ratio to the best syncing copy | peak memory (max of runs) "
          "|\n|---|---|---|---|---|---|---|---|\n";
    std::vector<const char*> names = {kRef, kRefSync, kRefEarly, kRefSplice, kFile, kNoTrunc, kAll};
    if (f.s.count(kCgicc) != 0) names.push_back(kCgicc);
    for (const char* n : names) {
      const Series& s = f.s.at(n);
      md << "| `" << Esc(n) << "` | " << Sec(s.median()) << " | " << Sec(s.p25()) << " – "
         << Sec(s.p75()) << " | " << Fmt("%.0f MiB/s", mib / s.median()) << " | "
         << Fmt("%.3f", ref.median() / s.median()) << " | "
         << Fmt("%.3f", f.s.at(kRefSync).median() / s.median()) << " | "
         << Fmt("%.3f", best.median() / s.median()) << " | " << MiB(s.peak_kib()) << " |\n";
    }
    md << "\n";
    {
      // The raw copy primitives against each other, in the same rounds.
      const Series& rw = f.s.at(kRefEarly);
      const Series& sp = f.s.at(kRefSplice);
      Goal g;
      g.what = "raw copy primitive, " + SizeText(f.size) + " through a pipe" + fs +
               ": `splice` against 1 MiB read/write (both `bare_synccopy`, syncing)";
      g.figure = Fmt("splice %.0f MiB/s", mib / sp.median()) +
                 Fmt(" (p25 – p75 %.0f", mib / sp.p75()) + Fmt(" – %.0f)", mib / sp.p25());
      g.reference = Fmt("read/write %.0f MiB/s", mib / rw.median()) +
                    Fmt(" (p25 – p75 %.0f", mib / rw.p75()) + Fmt(" – %.0f)", mib / rw.p25());
      g.ratio = rw.median() / sp.median();
      g.goal = "figure only (> 1: splice faster)";
      rep.goals.push_back(g);
    }
    for (const char* n : {kFile, kNoTrunc, kAll}) {
      const Series& s = f.s.at(n);
      const std::string what =
          std::string("`") + n + "`, " + SizeText(f.size) + " through a pipe" + fs + ": throughput";
      if (f.size == kGiB && f.disk) {
        // On a disk: the file copy at least 1.25 times, the boundary-scanning
        // copies 1.1 times `cat | cat` (which leaves its data in the page
        // cache and so measures the page cache, not the disk).
        Goal g;
        g.what = what;
        g.figure = Fmt("%.0f MiB/s", mib / s.median());
        g.reference = Fmt("`cat body | cat > file`: %.0f MiB/s", mib / ref.median());
        g.ratio = ref.median() / s.median();
        double want = std::string(n) == kFile ? 1.25 : 1.1;
        g.has_goal = true;
        g.goal = Fmt("≥ %.2f", want);
        g.met = g.ratio >= want;
        rep.goals.push_back(g);
      }
      if (f.size <= kGiB) {
        // Every copy at least 0.95 of the best syncing copy, on the disk
        // and on tmpfs, at 256 MiB and 1 GiB.
        Goal b;
        b.what = what + " beside the best syncing copy";
        b.figure = Fmt("%.0f MiB/s", mib / s.median()) + Fmt(" (p25 – p75 %.0f", mib / s.p75()) +
                   Fmt(" – %.0f)", mib / s.p25());
        b.reference = std::string(splice_faster ? "`bare_synccopy --splice`" : "`bare_synccopy`") +
                      Fmt(": %.0f MiB/s", mib / best.median());
        b.ratio = best.median() / s.median();
        b.has_goal = true;
        b.goal = "≥ 0.95";
        b.met = b.ratio >= 0.95;
        rep.goals.push_back(b);
      }
      if (f.size == kCgiccSize && f.disk && std::string(n) == kFile && f.s.count(kCgicc) != 0) {
        const Series& c = f.s.at(kCgicc);
        Goal g;
        g.what = std::string("`") + n + "`, " + SizeText(f.size) + " beside GNU cgicc: throughput";
        g.figure = Fmt("%.0f MiB/s", mib / s.median()) + ", " + MiB(s.peak_kib());
        g.reference = Fmt("cgicc: %.0f MiB/s", mib / c.median()) + ", " + MiB(c.peak_kib());
        g.ratio = c.median() / s.median();
        g.goal = "figure only";
        rep.goals.push_back(g);
      }
      Goal m;
      m.what = std::string("`") + n + "`, " + SizeText(f.size) + fs + ": peak memory";
      m.figure = MiB(s.peak_kib());
      m.reference = "—";
      m.ratio = NAN;
      m.has_goal = true;
      m.goal = "< 16 MiB";
      m.met = s.peak_kib() < 16 * 1024;
      rep.goals.push_back(m);
    }
  }
  rep.sections.push_back(md.str());
}

// ---- the session store ---------------------------------------------------------

constexpr const char* kSessionDir = "/usr/velk/etc/private/session";
constexpr const char* kStoreName = "current.users";
constexpr const char* kClient = "10.0.0.1";

std::string SessionId(int n) {
  // The shape of the identifiers logins make: a crypt text and a serial.
  char id[64];
  snprintf(id, sizeof id, "Qx%08dK.aZ3m2026VLK%05d", n * 7919 % 100000000, n);
  return id;
}

std::string RecordLine(int n, bool own) {
  char line[512];
  snprintf(line, sizeof line,
           "{ \"host\": \"10.0.%d.%d\", \"name\": \"admin\", \"id\": \"%s\", \"pos\": \"1\", "
           "\"velktoken\": \"--------\", \"remember\": \"0\", \"skipCheckIp\": \"0\", "
           "\"userType\": \"1\", \"webapi\": \"\", \"app\": \"/webman\", \"extra\": \"\", "
           "\"duration\": \"0\" }\n",
           own ? 0 : 1 + n / 250, own ? 1 : n % 250, SessionId(n).c_str());
  return line;
}

// A root with users, an administrator "admin" and a store of `sessions`
// sessions of admin; this request's session is the last line (the worst
// case for a search). Every expired_every-th other session (0: none) has an
// access time two hours old.
struct StoreRoot {
  std::string dir;
  std::string sid;
  std::string store_text;
  std::vector<std::string> expired;
  std::string store() const { return dir + kSessionDir + "/" + kStoreName; }
  std::string access(const std::string& id) const {
    return dir + kSessionDir + "/" + kStoreName + ".access.time/" + id;
  }
  std::string marker() const { return dir + "/tmp/.sess.timeout.check"; }
};

void BaseRoot(const std::string& dir) {
  MkdirP(dir + "/etc");
  MkdirP(dir + "/etc.defaults");
  MkdirP(dir + "/tmp");
  MkdirP(dir + "/usr/velk/bin");
  MkdirP(dir + "/usr/velk/etc/private", 0700);
  MkdirP(dir + kSessionDir + "/" + kStoreName + ".access.time", 0700);
  WriteFile(dir + "/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n");
  WriteFile(dir + "/etc/group", "users:x:100:\nadministrators:x:101:admin\n");
  WriteFile(dir + "/etc/shadow", "root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n", 0600);
  WriteFile(dir + "/usr/velk/etc/device.conf", "serial=\"SN0042\"\n");
}

StoreRoot MakeStoreRoot(const std::string& dir, int sessions, int expired_every) {
  StoreRoot r;
  r.dir = dir;
  r.sid = SessionId(sessions - 1);
  BaseRoot(dir);
  time_t now = time(nullptr);
  for (int n = 0; n < sessions; ++n) {
    bool own = n == sessions - 1;
    r.store_text += RecordLine(n, own);
    bool old = !own && expired_every > 0 && n % expired_every == 0;
    if (old) r.expired.push_back(SessionId(n));
    SetTimes(r.access(SessionId(n)), old ? now - 7200 : now, old ? now - 7200 : now);
  }
  WriteFile(r.store(), r.store_text, 0600);
  return r;
}

std::vector<std::string> RequestEnv(const StoreRoot& r) {
  return {"PATH=/usr/bin:/bin",
          "VELKCGI_ROOT=" + r.dir,
          std::string("REMOTE_ADDR=") + kClient,
          "REQUEST_METHOD=GET",
          "QUERY_STRING=",
          "HTTP_COOKIE=id=" + r.sid,
          "SCRIPT_FILENAME=/www/page.cgi"};
}

// The marker's access time is the time of the last sweep.
void MarkSwept(const StoreRoot& r, time_t when) { SetTimes(r.marker(), when, when); }

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The output of one run of a program, for comparing what two print.
std::string Output(const Program& p, const std::string& file) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Program q = p;
  q.out = fd;
  RunResult r = RunOne(q);
  close(fd);
  if (!r.ok()) Die(p.argv[0] + " failed, see " + LogFile());
  return ReadFile(file);
}

// Runs p while another thread tries a shared lock of lockPath every 20 µs
// (letting it go at once); *held gets the longest stretch in which the lock
// was held exclusively by someone else.
RunResult RunWatchingLock(const Program& p, const std::string& lockPath, double* held) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot open " + lockPath);
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread watch([&] {
    double since = -1;
    while (!done.load()) {
      if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        if (since >= 0) longest = std::max(longest, Now() - since);
        since = -1;
      } else if (since < 0) {
        since = Now();
      }
      usleep(20);
    }
    if (since >= 0) longest = std::max(longest, Now() - since);
  });
  RunResult r = RunOne(p);
  done = true;
  watch.join();
  close(fd);
  *held = longest;
  return r;
}

// The sweep: 100,000 sessions, 10,000 of them expired; every run starts
// from the same store, with the marker a minute and more old (sweep) or
// fresh (no sweep). While it runs, the harness watches the store's lock
// and measures how long the sweep holds it exclusively (into *holds).
std::map<std::string, Series> MeasureSweep(const Options& o, std::vector<double>* holds) {
  constexpr int kSweepSessions = 100000;
  Progress("sweep of 100,000 sessions with 10,000 expired");
  StoreRoot sw = MakeStoreRoot(o.scratch + "/sweep", kSweepSessions, 10);
  auto restore = [&sw](bool sweep) {
    return [&sw, sweep] {
      WriteFile(sw.store(), sw.store_text, 0600);
      time_t now = time(nullptr);
      for (const std::string& id : sw.expired) SetTimes(sw.access(id), now - 7200, now - 7200);
      MarkSwept(sw, sweep ? now - 3600 : now);
    };
  };
  std::vector<Item> sweep_items;
  sweep_items.push_back({"request with the sweep", restore(true),
                         [&sw, holds] {
                           double held = 0;
                           RunResult r =
                               RunWatchingLock(Program{{Bin("auth_request_cgi")}, RequestEnv(sw)},
                                               sw.store() + ".lock", &held);
                           if (r.maxrss_kib < 0) holds->push_back(held);
                           return r;
                         },
                         [&sw](const RunResult&) {
                           size_t left = Lines(ReadFile(sw.store()));
                           if (left != kSweepSessions - sw.expired.size())
                             Die("the sweep left " + std::to_string(left) + " sessions");
                           if (FileSize(sw.access(sw.expired[0])) != UINT64_MAX)
                             Die("the sweep kept an expired access-time file");
                         }});
  sweep_items.push_back({"request without the sweep", restore(false),
                         [&sw] {
                           return RunOne(Program{{Bin("auth_request_cgi")}, RequestEnv(sw)});
                         },
                         [&sw](const RunResult&) {
                           if (Lines(ReadFile(sw.store())) != kSweepSessions)
                             Die("a request swept with a fresh marker");
                         }});
  return Interleave(sweep_items, o.quick ? 3 : 15, 1, 2);
}

void MeasureRequests(Report& rep, const Options& o, bool with_sweep) {
  if (access(Bin("auth_request_cgi").c_str(), X_OK) != 0) {
    rep.skipped.push_back("authorized requests and the sweep: bench/auth_request_cgi.c is missing");
    return;
  }
  const int rounds = o.quick ? 20 : 300;
  Progress("authorized requests: stores of 1, 10,000 and 100,000 sessions");
  std::vector<int> sizes = {1, 10000, 100000};
  std::vector<StoreRoot> roots;
  for (int n : sizes) roots.push_back(MakeStoreRoot(o.scratch + "/auth" + std::to_string(n), n, 0));
  Program bare{{Bin("bare_header")}, {"PATH=/usr/bin:/bin"}};
  {
    Program a{{Bin("auth_request_cgi")}, RequestEnv(roots[0])};
    MarkSwept(roots[0], time(nullptr));
    std::string want = Output(a, o.scratch + "/auth.out");
    std::string got = Output(bare, o.scratch + "/bare.out");
    if (want != got) Die("bare_header does not print what auth_request_cgi prints: " + want);
  }
  std::vector<Item> items;
  items.push_back({"bare C program", nullptr, [&] { return RunOne(bare); }, nullptr});
  for (size_t i = 0; i < roots.size(); ++i) {
    const StoreRoot* r = &roots[i];
    std::string name = "authorized request, " + std::to_string(sizes[i]) +
                       (sizes[i] == 1 ? " session" : " sessions");
    items.push_back({name, [r] { MarkSwept(*r, time(nullptr)); },
                     [r] {
                       return RunOne(Program{{Bin("auth_request_cgi")}, RequestEnv(*r)});
                     },
                     nullptr});
  }
  auto s = Interleave(items, rounds, 10, 3);
  const Series& bs = s.at("bare C program");
  const Series& a1 = s.at("authorized request, 1 session");
  const Series& a10k = s.at("authorized request, 10000 sessions");
  const Series& a100k = s.at("authorized request, 100000 sessions");

  // The sweep: see MeasureSweep.
  std::vector<double> holds;
  std::map<std::string, Series> ss;
  if (with_sweep) ss = MeasureSweep(o, &holds);

  std::ostringstream md;
  md << "### Authorized requests as whole processes\n\n"
        "`auth_request_cgi` (bench/auth_request_cgi.c): `VelkCgiInit`, `VelkCgiLoadInCookies`, "
        "`VelkCgiIsAuthorized` (administrators and users), `VelkCgiPrintHTTPHeader`, "
        "`VelkCgiFree`; the request's session is the last line of the store, the sweep marker "
        "is fresh. `bare_header` (bench/bare_header.c) prints the same header block (checked "
        "byte for byte) with stdio and exits; it links only the C library. Each process is "
        "started with posix_spawn and waited for with wait4, in rotating order, "
     << rounds
     << " runs each after 10 warm-up rounds; peak memory from 3 more runs "
        "through `velkbench_spawn`.\n\n"
     << "| run | median | p25 – p75 | runs | ratio to 1 session | ratio to the bare program | "
        "CPU time (median) | CPU ratio to the bare program | peak memory |\n"
        "|---|---|---|---|---|---|---|---|---|\n";
  for (const Series* x : {&bs, &a1, &a10k, &a100k}) {
    md << "| " << x->name << " | " << Ms(x->median()) << " | " << Ms(x->p25()) << " – "
       << Ms(x->p75()) << " | " << x->seconds.size() << " | "
       << Fmt("%.3f", x->median() / a1.median()) << " | " << Fmt("%.3f", x->median() / bs.median())
       << " | " << Ms(x->cpu_median()) << " | " << Fmt("%.3f", x->cpu_median() / bs.cpu_median())
       << " | " << MiB(x->peak_kib()) << " |\n";
  }
  md << "\nThe request's line is found at the position its previous request found it (a hint "
        "kept in its access-time file and checked before use), so after the first run the "
        "request reads one line of the store whatever its size.\n";
  if (with_sweep) {
    const Series& sweep = ss.at("request with the sweep");
    const Series& nosweep = ss.at("request without the sweep");
    md << "\n### The sweep\n\n"
          "`auth_request_cgi` on a store of 100,000 sessions of which 10,000 (every tenth) have "
          "an access time two hours old (the time-out is 15 minutes). Before every run the store "
          "and the expired access-time files are put back and the marker set an hour old (the "
          "request sweeps: checked, 90,000 sessions and no expired access-time file are left) or "
          "to now (it does not: checked, the store keeps 100,000). While the sweeping request "
          "runs, the harness tries a shared lock of the store's lock file every 20 µs (and lets "
          "it go at once): the longest stretch in which that fails is the time the sweep holds "
          "the exclusive lock, when every other request waits.\n\n"
          "| run | median | p25 – p75 | runs | peak memory | ratio |\n|---|---|---|---|---|---|\n"
       << SeriesRow(nosweep, Ms) << " 1.000 |\n"
       << SeriesRow(sweep, Ms) << " " << Fmt("%.3f", sweep.median() / nosweep.median()) << " |\n\n"
       << "Exclusive lock held by the sweep: median " << Ms(Median(holds)) << ", p25 – p75 "
       << Ms(Percentile(holds, 0.25)) << " – " << Ms(Percentile(holds, 0.75)) << ", most "
       << Ms(*std::max_element(holds.begin(), holds.end())) << " (" << holds.size()
       << " runs).\n\n";
  }
  rep.sections.push_back(md.str());

  struct RequestGoal {
    const Series* x;
    const char* what;
    double limit;
  };
  for (const RequestGoal& r :
       {RequestGoal{&a1, "1 session", 1.6}, RequestGoal{&a10k, "10,000 sessions", 1.6},
        RequestGoal{&a100k, "100,000 sessions", 1.6}}) {
    Goal g;
    g.what = std::string("authorized request as a process, ") + r.what;
    g.figure = Ms(r.x->median());
    g.reference = "bare C program printing the same header: " + Ms(bs.median());
    g.ratio = r.x->median() / bs.median();
    g.has_goal = true;
    g.goal = Fmt("≤ %.1f", r.limit);
    g.met = g.ratio <= r.limit;
    rep.goals.push_back(g);
  }
  if (!with_sweep) return;
  const Series& sweep = ss.at("request with the sweep");
  const Series& nosweep = ss.at("request without the sweep");
  Goal gh;
  gh.what = "sweep of 100,000 sessions (10,000 expired): exclusive lock held";
  gh.figure = Ms(Median(holds));
  gh.reference = "—";
  gh.has_goal = true;
  gh.goal = "≤ 300 ms";
  gh.met = Median(holds) <= 0.3;
  rep.goals.push_back(gh);
  Goal g3;
  g3.what = "request that sweeps 100,000 sessions, 10,000 expired";
  g3.figure = Ms(sweep.median());
  g3.reference = "the same request without the sweep: " + Ms(nosweep.median());
  g3.ratio = sweep.median() / nosweep.median();
  g3.goal = "figure only";
  rep.goals.push_back(g3);
}

// ---- start-up ----------------------------------------------------------------

// What a request pays before its own work: loading the library and what it
// needs (startup_cgi against bare_header), and the smallest whole request
// (hello_cgi against bare_hello).
void MeasureStartup(Report& rep, const Options& o) {
  for (const char* p : {"bare_header", "three_empty", "startup_cgi", "hello_cgi", "bare_hello"}) {
    if (access(Bin(p).c_str(), X_OK) != 0) {
      rep.skipped.push_back(std::string("start-up: bench/") + p + ".c is missing");
      return;
    }
  }
  const int rounds = o.quick ? 20 : 400;
  Progress("start-up: bare C programs, the library loaded, hello");
  const std::string root = o.scratch + "/hello";
  BaseRoot(root);
  const std::vector<std::string> hello_env = {
      "PATH=/usr/bin:/bin", "VELKCGI_ROOT=" + root,    "REMOTE_ADDR=10.0.0.1",
      "REQUEST_METHOD=GET", "QUERY_STRING=name=world", "SCRIPT_FILENAME=/www/hello.cgi"};
  Program bare{{Bin("bare_header")}, {"PATH=/usr/bin:/bin"}};
  Program startup{{Bin("startup_cgi")}, {"PATH=/usr/bin:/bin"}};
  Program three{{Bin("three_empty")}, {"PATH=/usr/bin:/bin"}};
  Program hello{{Bin("hello_cgi")}, hello_env};
  Program bare_hello{{Bin("bare_hello")}, hello_env};
  if (Output(startup, o.scratch + "/startup.out") != Output(bare, o.scratch + "/bare.out"))
    Die("startup_cgi and bare_header print different bytes");
  if (Output(three, o.scratch + "/three.out") != Output(bare, o.scratch + "/bare.out"))
    Die("three_empty and bare_header print different bytes");
  std::string said = Output(hello, o.scratch + "/hello.out");
  if (said != Output(bare_hello, o.scratch + "/bare_hello.out"))
    Die("hello_cgi and bare_hello print different bytes: " + said);
  std::vector<Item> items;
  items.push_back({"bare C program", nullptr, [&] { return RunOne(bare); }, nullptr});
  items.push_back(
      {"the same, linked with libvelkcgi.so.5", nullptr, [&] { return RunOne(startup); }, nullptr});
  items.push_back({"the same, linked with three empty shared objects", nullptr,
                   [&] { return RunOne(three); }, nullptr});
  items.push_back({"bare C hello", nullptr, [&] { return RunOne(bare_hello); }, nullptr});
  items.push_back({"hello on the library", nullptr, [&] { return RunOne(hello); }, nullptr});
  auto s = Interleave(items, rounds, 10, 3);
  const Series& bs = s.at("bare C program");
  const Series& st = s.at("the same, linked with libvelkcgi.so.5");
  const Series& te = s.at("the same, linked with three empty shared objects");
  const Series& bh = s.at("bare C hello");
  const Series& h = s.at("hello on the library");

  std::ostringstream md;
  md << "### Start-up\n\n"
        "`startup_cgi` (bench/startup_cgi.c) prints the header block of `bare_header` "
        "(bench/bare_header.c, checked byte for byte) and calls the library once (`VelkCgiFree` "
        "of an empty context): it pays for loading the library and its dependencies and for "
        "nothing else. `hello_cgi` (bench/hello_cgi.c) is the smallest whole request: "
        "`VelkCgiInit`, one GET parameter, `VelkCgiPrintHTTPHeader`, a line; `bare_hello` "
        "(bench/bare_hello.c) prints the same bytes with the C library alone. `three_empty` "
        "(bench/three_empty.c) prints what `bare_header` prints and calls one function in each "
        "of three empty shared objects: the floor for a program that loads three objects, as "
        "one on the library loads it, the platform's library and json-c. Libraries: "
     << (o.layout.empty() ? "unknown" : o.layout) << ". " << rounds
     << " runs each in rotating order after 10 warm-up rounds; peak memory from 3 more runs.\n\n"
        "On a shared machine the wall time of so short a process is mostly the wait for a "
        "CPU, so the goals are judged on the CPU time of the process (user + system, from "
        "wait4); the wall times are given beside it.\n\n"
        "| run | CPU time (median) | ratio | wall time (median) | p25 – p75 | runs | peak memory "
        "| wall ratio |\n|---|---|---|---|---|---|---|---|\n";
  using Row = std::pair<const Series*, const Series*>;  // a run and its reference
  for (const auto& [x, ref] :
       {Row{&bs, &bs}, Row{&te, &bs}, Row{&st, &bs}, Row{&bh, &bh}, Row{&h, &bh}}) {
    md << "| " << x->name << " | " << Ms(x->cpu_median()) << " | "
       << Fmt("%.3f", x->cpu_median() / ref->cpu_median()) << " | " << Ms(x->median()) << " | "
       << Ms(x->p25()) << " – " << Ms(x->p75()) << " | " << x->seconds.size() << " | "
       << MiB(x->peak_kib()) << " | " << Fmt("%.3f", x->median() / ref->median()) << " |\n";
  }
  md << "\n";
  rep.sections.push_back(md.str());

  Goal g1;
  g1.what = "start-up of a program linking libvelkcgi.so.5 (CPU time)";
  g1.figure = Ms(st.cpu_median());
  g1.reference = "bare C program printing the same: " + Ms(bs.cpu_median());
  g1.ratio = st.cpu_median() / bs.cpu_median();
  g1.has_goal = true;
  g1.goal = "≤ 1.3";
  g1.met = g1.ratio <= 1.3;
  rep.goals.push_back(g1);
  Goal g0;
  g0.what = "start-up: the library's own share, beside three empty shared objects (CPU time)";
  g0.figure = Ms(st.cpu_median());
  g0.reference = "three empty shared objects: " + Ms(te.cpu_median()) +
                 Fmt(" (%.3f × the bare program)", te.cpu_median() / bs.cpu_median());
  g0.ratio = st.cpu_median() / te.cpu_median();
  g0.goal = "figure only";
  rep.goals.push_back(g0);
  Goal g2;
  g2.what = "hello (init, one parameter, header; CPU time)";
  g2.figure = Ms(h.cpu_median());
  g2.reference = "bare C hello printing the same: " + Ms(bh.cpu_median());
  g2.ratio = h.cpu_median() / bh.cpu_median();
  g2.has_goal = true;
  g2.goal = "≤ 1.4";
  g2.met = g2.ratio <= 1.4;
  rep.goals.push_back(g2);
}

// ---- under load ----------------------------------------------------------------

// bench/load.sh: lighttpd on loopback, 50 signed-in clients, 16 requests at
// a time, every tenth one the connection list.
void MeasureLoad(Report& rep, const Options& o) {
  if (system("command -v lighttpd >/dev/null 2>&1") != 0) {
    rep.skipped.push_back("the load run: lighttpd is not installed");
    return;
  }
  const int total = o.quick ? 2000 : 20000;
  Progress("under load: lighttpd, 50 signed-in clients, 16 at a time, " + std::to_string(total) +
           " requests");
  const std::string build = std::string(VELKBENCH_BIN_DIR) + "/..";
  const std::string cmd = "VELKLOAD_REQUESTS=" + std::to_string(total) + " sh '" +
                          VELKBENCH_SOURCE_DIR + "/bench/load.sh' '" + build + "' 2>>'" +
                          LogFile() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run bench/load.sh");
  char line[512];
  int requests = 0, ok = 0, lists = 0, lists_ok = 0;
  double p50 = 0, p99 = 0, worst = 0;
  bool got = false;
  while (fgets(line, sizeof line, p) != nullptr) {
    if (sscanf(line, "requests %d ok %d p50_ms %lf p99_ms %lf max_ms %lf lists %d lists_ok %d",
               &requests, &ok, &p50, &p99, &worst, &lists, &lists_ok) == 7)
      got = true;
  }
  if (pclose(p) != 0 || !got || ok != requests) Die("bench/load.sh failed, see " + LogFile());
  const double avail = lists > 0 ? 100.0 * lists_ok / lists : 0;
  std::ostringstream md;
  md << "### Under load\n\n"
        "`bench/load.sh`: lighttpd on 127.0.0.1 runs `auth_request_cgi` (the session's pages) and "
        "`connlist_cgi` (bench/connlist_cgi.c: the check, then the connection list "
        "`VELKCgiLoginUserCurrentLog`) for 50 signed-in clients; `load_gen` (bench/load_gen.c) "
        "sends "
     << total
     << " requests, 16 at a time, each on a new connection with one client's cookie, every "
        "tenth a list page. The latency is from connect to the end of the answer.\n\n"
        "| authorized requests | p50 | p99 | most | p99 / p50 | list pages | with their list |\n"
        "|---|---|---|---|---|---|---|\n"
     << "| " << requests << " | " << Fmt("%.3f ms", p50) << " | " << Fmt("%.3f ms", p99) << " | "
     << Fmt("%.3f ms", worst) << " | " << Fmt("%.2f", p99 / p50) << " | " << lists << " | "
     << Fmt("%.1f %%", avail) << " |\n\n";
  rep.sections.push_back(md.str());
  Goal g;
  g.what = "authorized request under load (lighttpd, 50 clients, 16 at a time): p99";
  g.figure = Fmt("%.3f ms", p99);
  g.reference = "p50: " + Fmt("%.3f ms", p50);
  g.ratio = p99 / p50;
  g.has_goal = true;
  g.goal = "≤ 3";
  g.met = g.ratio <= 3;
  rep.goals.push_back(g);
  Goal gl;
  gl.what = "connection list under load: pages that got the list";
  gl.figure = Fmt("%.1f %%", avail);
  gl.reference = std::to_string(lists) + " list pages";
  gl.has_goal = true;
  gl.goal = "≥ 99 %";
  gl.met = avail >= 99.0;
  rep.goals.push_back(gl);
}

// ---- login through PAM -----------------------------------------------------------

// A form body of pairs "pNNNNN=vvv...": count pairs, each value value_size
// bytes; written to path. Returns the body's size.
uint64_t MakeFormBody(const std::string& path, int count, size_t value_size) {
  std::string text;
  text.reserve(static_cast<size_t>(count) * (value_size + 8));
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += '&';
    text += Fmt("p%05.0f=", i);
    text.append(value_size, static_cast<char>('a' + i % 26));
  }
  WriteFile(path, text);
  return text.size();
}

// The body of params_bench's POST: 1,000 parameters p0000 ... in exactly
// 64 KiB, every value "a%2Fb+" and letters (decoded "a/b " and letters).
std::string ParamsBody() {
  constexpr int kCount = 1000;
  constexpr size_t kSize = 65536;
  const size_t fixed = kCount * 6 + (kCount - 1);
  const size_t per = (kSize - fixed) / kCount;
  std::string text;
  for (int i = 0; i < kCount; ++i) {
    size_t len = i == kCount - 1 ? kSize - fixed - per * (kCount - 1) : per;
    std::string enc = "a%2Fb+";
    while (enc.size() < len) enc += static_cast<char>('a' + (enc.size() + i) % 26);
    if (i > 0) text += '&';
    text += Fmt("p%04.0f=", i) + enc;
  }
  if (text.size() != kSize) Die("the parameters' body has the wrong size");
  return text;
}

// The POST of 1,000 parameters as a fresh CGI process pays it: params_cgi
// (bench/params_cgi.c) times itself from the first lookup to the last one,
// its heap untouched before; the reference is the same process reading the
// body into a fresh buffer. Both in alternating runs.
void MeasureParamsFresh(Report& rep, const Options& o) {
  if (access(Bin("params_cgi").c_str(), X_OK) != 0) {
    rep.skipped.push_back("the fresh-process POST: bench/params_cgi.c is missing");
    return;
  }
  const int rounds = o.quick ? 20 : 400;
  Progress("POST of 1,000 parameters in fresh processes, " + std::to_string(rounds) + " rounds");
  const std::string dir = o.scratch + "/params";
  BaseRoot(dir);
  const std::string body = dir + "/body";
  const std::string text = ParamsBody();
  WriteFile(body, text);
  const std::string result = dir + "/result";
  struct Figures {
    std::vector<double> ns, faults;
  } parse, read;
  auto run = [&](bool parsing, Figures* into) {
    int in = open(body.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) Die("cannot open " + body + " or " + result);
    Program p{parsing ? std::vector<std::string>{Bin("params_cgi"), "parse", "1000"}
                      : std::vector<std::string>{Bin("params_cgi"), "read"},
              {"PATH=/usr/bin:/bin", "VELKCGI_ROOT=" + dir, "REQUEST_METHOD=POST",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(text.size())},
              in,
              out};
    RunResult r = RunOne(p);
    close(in);
    close(out);
    if (!r.ok()) Die("params_cgi failed, see " + LogFile());
    double ns = 0, faults = 0;
    if (sscanf(ReadFile(result).c_str(), "%lf %lf", &ns, &faults) != 2)
      Die("params_cgi printed no figures");
    into->ns.push_back(ns);
    into->faults.push_back(faults);
  };
  for (int i = 0; i < rounds; ++i) {
    // Alternating which goes first, so that neither always follows the other.
    run(i % 2 == 0, i % 2 == 0 ? &parse : &read);
    run(i % 2 != 0, i % 2 != 0 ? &parse : &read);
  }
  auto us = [](double ns) { return Fmt("%.1f µs", ns / 1e3); };
  std::ostringstream md;
  md << "### The POST of 1,000 parameters in a fresh process\n\n"
        "`params_cgi parse 1000` (bench/params_cgi.c, on the shared library) is started anew "
        "for every run with the 64 KiB body of `params_bench` on standard input and times "
        "itself from its first `VelkCgiGetCGIParam` (which reads and parses the body) to the "
        "last of the 1,000 lookups, each value checked: its heap is untouched before, so every "
        "page the parse takes is a fresh one, as in a CGI process. `params_cgi read` (the "
        "reference) reads the same body into a fresh buffer. "
     << rounds
     << " runs of each, alternating; the faults are the process's minor page faults in the "
        "timed span.\n\n"
        "| run | median | p25 – p75 | minor faults (median) |\n|---|---|---|---|\n";
  for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"parse 1000", parse},
                                std::pair<const char*, const Figures&>{"read", read}})
    md << "| `params_cgi " << name << "` | " << us(Median(f.ns)) << " | "
       << us(Percentile(f.ns, 0.25)) << " – " << us(Percentile(f.ns, 0.75)) << " | "
       << Fmt("%.0f", Median(f.faults)) << " |\n";
  md << "\n";
  rep.sections.push_back(md.str());
  Goal g;
  g.what =
      "POST of 1,000 parameters (64 KiB) parsed and looked up in a fresh process (untouched heap)";
  g.figure = us(Median(parse.ns)) + Fmt(", %.0f faults", Median(parse.faults));
  g.reference = "reading the same 64 KiB into a fresh buffer: " + us(Median(read.ns));
  g.ratio = Median(parse.ns) / Median(read.ns);
  g.goal = "≤ 60 µs";
  g.has_goal = true;
  g.met = Median(parse.ns) <= 60000.0;
  rep.goals.push_back(g);
  RemoveTree(dir);
}

// Peak memory of a form POST: form_cgi (bench/form_cgi.c) loads the body's
// parameters; the same program with an empty body gives the constant part.
void MeasureFormMemory(Report& rep, const Options& o) {
  if (access(Bin("form_cgi").c_str(), X_OK) != 0) {
    rep.skipped.push_back("form POST memory: bench/form_cgi.c is missing");
    return;
  }
  Progress("peak memory of form POSTs");
  const std::string dir = o.scratch + "/form";
  BaseRoot(dir);
  // Above the default limits (1 MiB, 10,000 pairs), so that a large body
  // shows how memory grows with it.
  WriteFile(dir + "/usr/velk/etc/login.conf",
            "form_body_max_bytes=\"67108864\"\nform_body_max_params=\"10000\"\n");
  struct Case {
    const char* what;
    int count;
    size_t value_size;
  } cases[] = {{"1 MiB, 10,000 pairs (the default limits)", 10000, 96},
               {"16 MiB, 1,000 pairs", 1000, 16 * 1024 - 8}};
  auto run = [&](const std::string& body, uint64_t size, const std::string& last,
                 size_t last_size) {
    int fd = body.empty() ? -1 : open(body.c_str(), O_RDONLY | O_CLOEXEC);
    Program p{{Bin("form_cgi")},
              {"PATH=/usr/bin:/bin", "VELKCGI_ROOT=" + dir, "REQUEST_METHOD=POST",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(size)}};
    if (!last.empty()) {
      p.env.push_back("BENCH_LAST=" + last);
      p.env.push_back("BENCH_LAST_SIZE=" + std::to_string(last_size));
    }
    p.in = fd;
    p.memory = true;
    RunResult r = RunOne(p);
    if (fd >= 0) close(fd);
    if (!r.ok()) Die("form_cgi failed, see " + LogFile());
    return r.maxrss_kib;
  };
  std::vector<long> empty;
  for (int i = 0; i < 5; ++i) empty.push_back(run("", 0, "", 0));
  const long base = *std::min_element(empty.begin(), empty.end());
  std::ostringstream md;
  md << "### Peak memory of a form POST\n\n"
        "`form_cgi` (bench/form_cgi.c) loads the parameters of an "
        "application/x-www-form-urlencoded body from standard input (a file) with "
        "`VelkCgiLoadCGIParam` and checks the last one; peak memory is `ru_maxrss` from wait4. "
        "The same program with an empty body peaks at "
     << Fmt("%.1f MiB", base / 1024.0)
     << "; the figure is the peak above that, the most of 5 runs. The body limit is raised "
        "to 64 MiB for the run.\n\n"
        "| body | peak above an empty body | per body byte |\n|---|---|---|\n";
  for (const Case& c : cases) {
    const std::string path = dir + "/body";
    uint64_t size = MakeFormBody(path, c.count, c.value_size);
    long peak = 0;
    for (int i = 0; i < 5; ++i)
      peak = std::max(peak, run(path, size, Fmt("p%05.0f", c.count - 1), c.value_size));
    unlink(path.c_str());
    double above = static_cast<double>(peak - base) * 1024.0;
    double per = above / static_cast<double>(size);
    md << "| " << c.what << " | " << Fmt("%.1f MiB", above / kMiB) << " | " << Fmt("%.2f", per)
       << " |\n";
    Goal g;
    g.what = std::string("form POST of ") + c.what + ": peak memory above an empty body";
    g.figure = Fmt("%.1f MiB", above / kMiB);
    g.reference = "the body: " + Fmt("%.1f MiB", static_cast<double>(size) / kMiB);
    g.ratio = per;
    // The constant: the parameter table's own cost per pair (about 120 bytes
    // in the platform's hash) times the 10,000 pairs a body may hold.
    g.goal = "≤ 2 × body + 2 MiB";
    g.has_goal = true;
    g.met = above <= 2.0 * static_cast<double>(size) + 2.0 * kMiB;
    rep.goals.push_back(g);
  }
  md << "\n";
  rep.sections.push_back(md.str());
}

// Whether /etc is an overlay mount (bench/run.sh's private namespace),
// checked before anything is written into it.
bool PrivateEtc() {
  std::istringstream in(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point != "/etc") continue;
    size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 8, "overlay ") == 0) return true;
  }
  return false;
}

// The pam_unix module of the system, or "".
std::string PamUnixModule() {
  for (const char* p :
       {"/usr/lib/x86_64-linux-gnu/security/pam_unix.so",
        "/lib/x86_64-linux-gnu/security/pam_unix.so", "/usr/lib/security/pam_unix.so",
        "/lib/security/pam_unix.so", "/usr/lib64/security/pam_unix.so"})
    if (access(p, R_OK) == 0) return p;
  return std::string();
}

void MeasureLogin(Report& rep, const Options& o) {
  const std::string wrapper = VELKBENCH_PAM_WRAPPER;
  const std::string matrix = VELKBENCH_PAM_MATRIX;
  if (wrapper.empty() || matrix.empty()) {
    rep.skipped.push_back("login through PAM: pam_wrapper or pam_matrix is not installed");
    return;
  }
  Progress("login through PAM (pam_wrapper, pam_matrix)");
  const std::string dir = o.scratch + "/login";
  BaseRoot(dir);
  const std::string standin_tool = std::string(VELKBENCH_STANDIN_DIR) + "/velkautoblock";
  // The auto-block command runs only after a failed login; linked for completeness.
  if (access(standin_tool.c_str(), X_OK) == 0 &&
      symlink(standin_tool.c_str(), (dir + "/usr/velk/bin/velkautoblock").c_str()) != 0)
    Die("cannot link the auto-block command");
  MkdirP(dir + "/pam/services");
  // pam_matrix(8): "user:password:service"; the account check passes for
  // that service only. The password is made here, per run of the harness.
  char pw[32];
  snprintf(pw, sizeof pw, "bench-%ld-%d", static_cast<long>(time(nullptr)), getpid());
  WriteFile(dir + "/pam/passdb", std::string("admin:") + pw + ":webui\n", 0600);
  std::string mod = matrix + " passdb=" + dir + "/pam/passdb";
  WriteFile(dir + "/pam/services/webui",
            "auth     required " + mod + "\naccount  required " + mod + "\n");
  const std::string store = dir + kSessionDir + "/" + kStoreName;
  const std::string access_dir = store + ".access.time";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "VELKCGI_ROOT=" + dir,
                                  std::string("REMOTE_ADDR=") + kClient,
                                  "REQUEST_METHOD=GET",
                                  "QUERY_STRING=",
                                  "LD_PRELOAD=" + wrapper,
                                  "PAM_WRAPPER=1",
                                  "PAM_WRAPPER_SERVICE_DIR=" + dir + "/pam/services",
                                  "BENCH_USER=admin",
                                  std::string("BENCH_PASSWORD=") + pw};
  Program login{{Bin("login_cgi")}, env};
  Program bare{{Bin("bare_header")}, {"PATH=/usr/bin:/bin"}};
  Program bare_wrapped{{Bin("bare_header")},
                       {"PATH=/usr/bin:/bin", "LD_PRELOAD=" + wrapper, "PAM_WRAPPER=1"}};
  auto reset = [&] {
    WriteFile(store, "", 0600);
    EmptyDir(access_dir);
  };
  std::vector<Item> items;
  items.push_back({"bare C program", nullptr, [&] { return RunOne(bare); }, nullptr});
  items.push_back({"bare C program with pam_wrapper preloaded", nullptr,
                   [&] { return RunOne(bare_wrapped); }, nullptr});
  items.push_back({"login through PAM", reset, [&] { return RunOne(login); },
                   [&](const RunResult&) {
                     if (Lines(ReadFile(store)) != 1) Die("the login made no session");
                   }});
  // The same login through the Linux-PAM stack of an appliance: pam_unix
  // checks a yescrypt hash (Debian's default method and cost) in
  // /etc/shadow, in a root of its own whose login settings name the
  // service. Only where /etc is the private overlay of bench/run.sh's
  // namespace: the user and the service written into it vanish with it.
  const std::string unix_dir = o.scratch + "/login-unix";
  const std::string unix_store = unix_dir + kSessionDir + "/" + kStoreName;
  const bool real_pam = o.private_etc && PrivateEtc() && !PamUnixModule().empty();
  Program login_unix{{Bin("login_cgi")}, {}};
  if (real_pam) {
    BaseRoot(unix_dir);
    WriteFile(unix_dir + "/usr/velk/etc/login.conf", "pam_service=\"velkbench-unix\"\n");
    WriteFile("/etc/pam.d/velkbench-unix", "auth     required " + PamUnixModule() +
                                               "\naccount  required " + PamUnixModule() + "\n");
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    struct crypt_data cd {};
    const char* hash = crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) != nullptr
                           ? crypt_r(pw, salt, &cd)
                           : nullptr;
    if (hash == nullptr || strncmp(hash, "$y$", 3) != 0) Die("libcrypt makes no yescrypt hash");
    WriteFile("/etc/passwd", ReadFile("/etc/passwd") + "admin:x:61024:61024::/:/bin/sh\n");
    WriteFile("/etc/shadow", ReadFile("/etc/shadow") + "admin:" + hash + ":19000:0:99999:7:::\n",
              0640);
    for (const std::string& e : env)
      if (e.rfind("LD_PRELOAD=", 0) != 0 && e.rfind("PAM_WRAPPER", 0) != 0)
        login_unix.env.push_back(e.rfind("VELKCGI_ROOT=", 0) == 0 ? "VELKCGI_ROOT=" + unix_dir : e);
    items.push_back({"login through PAM (pam_unix, yescrypt)",
                     [&] {
                       WriteFile(unix_store, "", 0600);
                       EmptyDir(unix_store + ".access.time");
                     },
                     [&] { return RunOne(login_unix); },
                     [&](const RunResult&) {
                       if (Lines(ReadFile(unix_store)) != 1)
                         Die("the pam_unix login made no session");
                     }});
  } else {
    rep.skipped.push_back(
        "login through pam_unix: needs bench/run.sh's private mount namespace (root) and pam_unix");
  }
  // A passkey sign-in without a password in the same root, store emptied as
  // for the login: the harness registers an ES256 passkey for the
  // administrator once (passkey_authn, the tests' software authenticator),
  // and before each run (untimed) a sign-in begin issues the challenge and
  // passkey_authn signs the assertion; the timed run is the sign-in itself,
  // the response posted on standard input. PAM's account check runs as in
  // the login, so pam_wrapper is preloaded the same.
  const bool passkey = access(Bin("passkey_cgi").c_str(), X_OK) == 0 &&
                       access(Bin("passkey_authn").c_str(), X_OK) == 0;
  const std::string origin = "http://localhost:8080";
  const std::string pk_dir = dir + "/passkey";
  const std::string pk_key = pk_dir + "/key.pem", pk_out = pk_dir + "/step",
                    pk_resp = pk_dir + "/response";
  auto step = [&](const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                  const std::string& in, const std::string& into) {
    Program p{argv, env};
    p.env.insert(p.env.end(), extra.begin(), extra.end());
    p.in = in.empty() ? -1 : open(in.c_str(), O_RDONLY | O_CLOEXEC);
    p.out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if ((!in.empty() && p.in < 0) || p.out < 0) Die("cannot open " + in + " or " + into);
    RunResult r = RunOne(p);
    if (p.in >= 0) close(p.in);
    close(p.out);
    if (!r.ok()) Die(argv[0] + " " + argv[1] + " failed, see " + LogFile());
  };
  auto cookie_of = [&](const std::string& path) {
    const std::string text = ReadFile(path), tag = "Set-Cookie: passkey_signin=";
    size_t at = text.find(tag);
    if (at == std::string::npos) Die("the sign-in begin set no cookie");
    at += tag.size();
    return text.substr(at, text.find_first_of(";\r\n", at) - at);
  };
  // Two passkeys of the administrator: one whose counter counts up, as a
  // security key's does (each sign-in writes the new counter), and one
  // that sends 0, as platform passkeys do (nothing to write but the time).
  struct PkRun {
    const char* name;
    std::string key;
    const char* mode;
    Program signin;
  };
  PkRun pk_runs[] = {{"passkey sign-in", pk_key, "assert", {{Bin("passkey_cgi"), "signin"}, env}},
                     {"passkey sign-in, counter 0",
                      pk_dir + "/key0.pem",
                      "assert-zero",
                      {{Bin("passkey_cgi"), "signin"}, env}}};
  if (passkey) {
    MkdirP(pk_dir);
    WriteFile(dir + "/usr/velk/etc/login.conf", "passkey_rp_id=\"localhost\"\npasskey_origins=\"" +
                                                    origin + "\"\npasskey_passwordless=\"yes\"\n");
    const std::vector<std::string> reg = {"BENCH_SID=bench-registration"};
    int id = 0;
    for (PkRun& r : pk_runs) {
      step({Bin("passkey_cgi"), "register-begin"}, reg, "", pk_out);
      step({Bin("passkey_authn"), "attest", r.key, pk_out, origin, std::to_string(++id)}, {}, "",
           pk_resp);
      step({Bin("passkey_cgi"), "register-finish"}, reg, pk_resp, pk_out);
      for (std::string& e : r.signin.env)
        if (e.rfind("REQUEST_METHOD=", 0) == 0) e = "REQUEST_METHOD=POST";
      r.signin.env.push_back("CONTENT_TYPE=application/json");
    }
  }
  for (PkRun& r : pk_runs) {
    if (!passkey) break;
    auto reset_passkey = [&] {
      step({Bin("passkey_cgi"), "begin"}, {}, "", pk_out);
      const std::string cookie = cookie_of(pk_out);
      step({Bin("passkey_authn"), r.mode, r.key, pk_out, origin}, {}, "", pk_resp);
      reset();
      if (r.signin.in >= 0) close(r.signin.in);
      r.signin.in = open(pk_resp.c_str(), O_RDONLY | O_CLOEXEC);
      if (r.signin.in < 0) Die("cannot open " + pk_resp);
      r.signin.env.resize(env.size() + 1);
      r.signin.env.push_back("HTTP_COOKIE=passkey_signin=" + cookie);
      r.signin.env.push_back("CONTENT_LENGTH=" + std::to_string(FileSize(pk_resp)));
    };
    items.push_back({r.name, reset_passkey, [&] { return RunOne(r.signin); },
                     [&](const RunResult&) {
                       if (Lines(ReadFile(store)) != 1) Die("the passkey sign-in made no session");
                     }});
  }
  if (!passkey)
    rep.skipped.push_back("passkey sign-in: bench/passkey_cgi.c or passkey_authn is missing");
  // The same login beside 100,000 sessions, in a root of its own: it reads
  // the whole store once, to be sure its new identifier is nobody's. The
  // store is written once; each login's line is cut off again, so that no
  // run reads a store still being written back.
  constexpr int kManySessions = 100000;
  const std::string dir_many = o.scratch + "/login-many";
  BaseRoot(dir_many);
  const std::string store_many = dir_many + kSessionDir + "/" + kStoreName;
  std::string many;
  for (int n = 0; n < kManySessions; ++n) many += RecordLine(n, false);
  WriteFile(store_many, many, 0600);
  Program login_many = login;
  for (std::string& e : login_many.env)
    if (e.rfind("VELKCGI_ROOT=", 0) == 0) e = "VELKCGI_ROOT=" + dir_many;
  auto reset_many = [&] {
    if (truncate(store_many.c_str(), static_cast<off_t>(many.size())) != 0)
      Die("cannot cut the store back");
    EmptyDir(store_many + ".access.time");
  };
  items.push_back({"login through PAM, 100,000 sessions in the store", reset_many,
                   [&] { return RunOne(login_many); },
                   [&](const RunResult&) {
                     if (FileSize(store_many) <= many.size()) Die("the login made no session");
                   }});
  auto s = Interleave(items, o.quick ? 10 : 150, 5, 3);
  const Series& b = s.at("bare C program");
  const Series& bw = s.at("bare C program with pam_wrapper preloaded");
  const Series& l = s.at("login through PAM");
  const Series& lm = s.at("login through PAM, 100,000 sessions in the store");
  std::ostringstream md;
  md << "### Login through PAM as a whole process\n\n"
        "`login_cgi` (bench/login_cgi.c): `VelkCgiInit`, `VelkCgiLogin` of an administrator "
        "through Linux-PAM (pam_wrapper with pam_matrix, as the tests use them: "
        "`LD_PRELOAD=libpam_wrapper.so`), which creates the session, its access-time file and "
        "cookie, then `VelkCgiPrintHTTPHeader`; the store is emptied before every run. Compared "
        "with the bare C program, and with the bare program under the same preload to show "
        "what pam_wrapper alone costs.\n\n"
        "| run | median | p25 – p75 | runs | peak memory | ratio to the bare program |\n"
        "|---|---|---|---|---|---|\n"
     << SeriesRow(b, Ms) << " 1.000 |\n"
     << SeriesRow(bw, Ms) << " " << Fmt("%.3f", bw.median() / b.median()) << " |\n"
     << SeriesRow(l, Ms) << " " << Fmt("%.3f", l.median() / b.median()) << " |\n"
     << SeriesRow(lm, Ms) << " " << Fmt("%.3f", lm.median() / b.median()) << " |\n\n";
  rep.sections.push_back(md.str());
  Goal gm;
  gm.what = "login through PAM (pam_wrapper) as a process, 100,000 sessions in the store";
  gm.figure = Ms(lm.median());
  gm.reference = "—";
  gm.has_goal = true;
  gm.goal = "≤ 10 ms";
  gm.met = lm.median() <= 0.010;
  rep.goals.push_back(gm);
  if (passkey) {
    for (PkRun& r : pk_runs)
      if (r.signin.in >= 0) close(r.signin.in);
    const Series* lu = real_pam ? &s.at("login through PAM (pam_unix, yescrypt)") : nullptr;
    auto ratios = [&](const Series& x) {
      return Fmt(" %.3f |", x.median() / l.median()) +
             (lu != nullptr ? Fmt(" %.3f |", x.median() / lu->median()) : std::string(" — |"));
    };
    std::ostringstream pmd;
    pmd << "### Passkey sign-in as a whole process\n\n"
           "`passkey_cgi signin` (bench/passkey_cgi.c, on the shared library, so it loads "
           "libcrypto as a real sign-in does; libcbor only a registration loads): `VelkCgiInit`, "
           "`VelkCgiPasskeySignIn` without a password of one of the administrator's ES256 "
           "passkeys (the assertion posted on standard input: client data, authenticator data, "
           "the signature checked with the stored key, the single-use challenge taken, the "
           "counter kept, PAM's account check), which creates the session as the login does, "
           "then `VelkCgiPrintHTTPHeader`. One passkey counts its signature counter up, as a "
           "security key does (every sign-in writes the new counter); the other sends 0, as "
           "platform passkeys do. Before each run, untimed: `passkey_cgi begin` issues the "
           "challenge and `passkey_authn` (the tests' software authenticator) signs it; the "
           "store is emptied as for the login. The password logins are the references: "
           "pam_matrix through pam_wrapper (a clear-text comparison; the sign-in runs PAM's "
           "account check under the same preload) and, where bench/run.sh's namespace gives "
           "a private /etc, real Linux-PAM with pam_unix checking a yescrypt hash (Debian's "
           "default method and cost) in /etc/shadow. Interleaved with the runs above.\n\n"
           "| run | median | p25 – p75 | runs | peak memory | ratio to the login (pam_matrix) "
           "| ratio to the login (pam_unix, yescrypt) |\n"
           "|---|---|---|---|---|---|---|\n"
        << SeriesRow(l, Ms) << ratios(l) << "\n";
    if (lu != nullptr) pmd << SeriesRow(*lu, Ms) << ratios(*lu) << "\n";
    for (PkRun& r : pk_runs) pmd << SeriesRow(s.at(r.name), Ms) << ratios(s.at(r.name)) << "\n";
    pmd << "\n";
    rep.sections.push_back(pmd.str());
    for (PkRun& r : pk_runs) {
      const Series& p = s.at(r.name);
      const std::string what = std::string(r.name) + " (no password) as a process";
      Goal gp;
      gp.what = what;
      gp.figure = Ms(p.median());
      gp.reference = "login through PAM (pam_wrapper, pam_matrix) as a process: " + Ms(l.median());
      gp.ratio = p.median() / l.median();
      gp.has_goal = true;
      gp.goal = "≤ 1 (no more than the password login)";
      gp.met = gp.ratio <= 1.0;
      rep.goals.push_back(gp);
      if (lu == nullptr) continue;
      gp.reference = "login through PAM (pam_unix, yescrypt) as a process: " + Ms(lu->median());
      gp.ratio = p.median() / lu->median();
      gp.met = gp.ratio <= 1.0;
      rep.goals.push_back(gp);
    }
  }
  Goal g;
  g.what = "login through PAM (pam_wrapper) as a process";
  g.figure = Ms(l.median());
  g.reference = "bare C program: " + Ms(b.median());
  g.ratio = l.median() / b.median();
  g.goal = "figure only";
  rep.goals.push_back(g);
}

// ---- Google Benchmark programs ------------------------------------------------

struct GbResult {
  std::string name;
  double real_ns = NAN;  // median
  double cv = NAN;
  std::string unit;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

double ToNs(double v, const std::string& unit) {
  if (unit == "s") return v * 1e9;
  if (unit == "ms") return v * 1e6;
  if (unit == "us") return v * 1e3;
  return v;
}

std::vector<GbResult> RunGbench(const Options& o, const std::string& prog, int reps) {
  const std::string json = o.scratch + "/" + prog + ".json";
  Program p{
      {Bin(prog.c_str()), "--benchmark_repetitions=" + std::to_string(reps),
       "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
       "--benchmark_out_format=json", "--benchmark_out=" + json},
      {"PATH=/usr/bin:/bin", "TMPDIR=" + o.scratch}};
  p.argv.push_back(o.quick ? "--benchmark_min_time=0.05" : "--benchmark_min_time=0.2");
  RunResult r = RunOne(p);
  if (!r.ok()) Die(prog + " failed, see " + LogFile());
  std::unique_ptr<json_object, void (*)(json_object*)> doc(json_object_from_file(json.c_str()),
                                                           [](json_object* x) {
                                                             if (x) json_object_put(x);
                                                           });
  std::vector<GbResult> out;
  json_object* list = nullptr;
  if (!doc || !json_object_object_get_ex(doc.get(), "benchmarks", &list)) Die(prog + ": no JSON");
  std::map<std::string, GbResult> by;
  std::vector<std::string> order;
  for (size_t i = 0; i < json_object_array_length(list); ++i) {
    json_object* b = json_object_array_get_idx(list, i);
    json_object *agg, *run, *t, *unit, *err;
    if (json_object_object_get_ex(b, "error_occurred", &err) && json_object_get_boolean(err))
      Die(prog + ": a benchmark reported an error");
    if (!json_object_object_get_ex(b, "aggregate_name", &agg)) continue;
    json_object_object_get_ex(b, "run_name", &run);
    json_object_object_get_ex(b, "real_time", &t);
    json_object_object_get_ex(b, "time_unit", &unit);
    std::string name = json_object_get_string(run);
    std::string a = json_object_get_string(agg);
    if (by.find(name) == by.end()) order.push_back(name);
    GbResult& g = by[name];
    g.name = name;
    if (a == "median") {
      g.unit = json_object_get_string(unit);
      g.real_ns = ToNs(json_object_get_double(t), g.unit);
    } else if (a == "cv") {
      g.cv = json_object_get_double(t);
    }
  }
  for (const std::string& n : order) out.push_back(by[n]);
  return out;
}

std::string Ns(double ns) {
  if (ns >= 1e6) return Fmt("%.3f ms", ns / 1e6);
  if (ns >= 1e3) return Fmt("%.2f µs", ns / 1e3);
  return Fmt("%.1f ns", ns);
}

void MeasureGbench(Report& rep, const Options& o) {
  std::ostringstream md;
  md << "### In-process figures (Google Benchmark)\n\n"
        "Each program runs with `--benchmark_repetitions` and random interleaving; the "
        "figure is the median of the repetitions' real time per iteration (cv: coefficient of "
        "variation across repetitions).\n\n";
  for (const std::string& prog : Split(VELKBENCH_GBENCH)) {
    Progress("Google Benchmark program " + prog);
    const int reps = o.quick ? 3 : 6;
    std::vector<GbResult> res = RunGbench(o, prog, reps);
    // Random interleaving reports them in any order.
    std::sort(res.begin(), res.end(),
              [](const GbResult& a, const GbResult& b) { return a.name < b.name; });
    md << "#### " << prog << " (bench/" << prog << ".cc), " << reps << " repetitions\n\n"
       << "| benchmark | median real time | cv |\n|---|---|---|\n";
    for (const GbResult& g : res)
      md << "| `" << g.name << "` | " << Ns(g.real_ns) << " | " << Fmt("%.1f %%", g.cv * 100)
         << " |\n";
    md << "\n";
    if (prog == "params_bench") {
      const GbResult *parse = nullptr, *read = nullptr;
      for (const GbResult& g : res) {
        if (g.name.find("BM_PostParamsParsedAndLookedUp") == 0) parse = &g;
        if (g.name.find("BM_PostBodyReadOnly") == 0) read = &g;
      }
      if (parse && read) {
        Goal g;
        g.what = "POST of 1,000 parameters (64 KiB) parsed and every one looked up";
        g.figure = Ns(parse->real_ns);
        g.reference = "reading the same 64 KiB from standard input: " + Ns(read->real_ns);
        g.ratio = parse->real_ns / read->real_ns;
        // Five times faster than the 410.75 µs measured before the reader
        // and the decoder were reworked.
        constexpr double kGoalNs = 410750.0 / 5;
        g.goal = "≤ " + Ns(kGoalNs) + " (5 × faster than 410.75 µs)";
        g.has_goal = true;
        g.met = parse->real_ns <= kGoalNs;
        rep.goals.push_back(g);
      }
    }
  }
  const std::vector<std::string> tools = Split(VELKBENCH_TOOLS);
  for (const std::string& t : tools)
    md << "Not run here: `" << t << "` (bench/" << t
       << ".cc), a benchmark program with its own command line.\n\n";
  rep.sections.push_back(md.str());
}

// ---- the report ------------------------------------------------------------------

void WriteReport(const Report& rep, double elapsed) {
  std::ostringstream md;
  const Machine& m = rep.machine;
  char date[64];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  md << "# Performance\n\n"
        "Written by `bench/run.sh` (the harness bench/harness/velkbench.cc); do not edit by "
        "hand. Every figure is a median over repeated runs; every ratio is taken against a "
        "reference measured in the same run, in interleaved order, because absolute times on a "
        "shared machine drift. Build: Release (`-O3`) with the Debian package's hardening flags "
        "(`hardening=+all`: stack protector, FORTIFY, full RELRO with immediate binding), for the "
        "library and the reference programs alike, `-DVELKCGI_TEST_BUILD=ON` (the programs work in "
        "a temporary root).\n\n"
     << "| | |\n|---|---|\n"
     << "| date | " << date << " |\n"
     << "| commit | " << (rep.opt.commit.empty() ? "unknown" : rep.opt.commit) << " |\n"
     << "| CPU | " << m.cpu << " |\n"
     << "| cores | " << m.cpus_online << " online, " << m.cpus_usable << " usable by the run |\n"
     << "| machine | " << m.virt << " |\n"
     << "| kernel | " << m.kernel << " |\n"
     << "| memory | " << Fmt("%.1f GiB", static_cast<double>(m.mem_bytes) / kGiB) << " |\n"
     << "| load average (1, 5, 15 min) | at the start " << rep.load_start << "; at the end "
     << LoadAverage() << " |\n"
     << "| target directory | " << m.fs_type << " on " << m.fs_source << " (mounted at "
     << m.fs_mount << ") |\n"
     << "| libraries | " << (rep.opt.layout.empty() ? "unknown" : Esc(rep.opt.layout)) << " |\n"
     << "| mode | "
     << (rep.opt.quick ? "quick (small inputs, few runs: not for comparison)" : "full") << ", "
     << Fmt("%.0f s", elapsed) << " |\n\n"
     << "## Figures and goals\n\n"
        "| what | figure (median) | reference (median, same run) | ratio | goal | |\n"
        "|---|---|---|---|---|---|\n";
  for (const Goal& g : rep.goals) {
    md << "| " << Esc(g.what) << " | " << Esc(g.figure) << " | " << Esc(g.reference) << " | "
       << (std::isnan(g.ratio) ? "—" : Fmt("%.3f", g.ratio)) << " | " << g.goal << " | "
       << (g.has_goal ? (g.met ? "met" : "**missed**") : "") << " |\n";
  }
  md << "\nThroughput ratios are reference time over figure time (higher is better); the "
        "other ratios are figure time over reference time (lower is better).\n\n";
  for (const std::string& s : rep.skipped) md << "Not measured: " << s << ".\n\n";
  md << "## Details\n\n";
  for (const std::string& s : rep.sections)
    if (!s.empty()) md << s;
  if (!rep.opt.notes.empty()) {
    std::string notes = ReadFile(rep.opt.notes);
    if (!notes.empty()) md << notes;
  }
  WriteFile(rep.opt.out, md.str());
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--scratch")
      o.scratch = value();
    else if (a == "--out")
      o.out = value();
    else if (a == "--notes")
      o.notes = value();
    else if (a == "--commit")
      o.commit = value();
    else if (a == "--layout")
      o.layout = value();
    else if (a == "--quick")
      o.quick = true;
    else if (a == "--private-etc")
      o.private_etc = true;
    else if (a == "--only")
      o.only = value();
    else if (a == "--max-upload")
      o.max_upload_mib = strtoull(value().c_str(), nullptr, 10);
    else
      Die("unknown argument " + a);
  }
  if (o.scratch.empty() || o.out.empty())
    Die("usage: velkbench --scratch DIR --out FILE [--notes FILE] [--commit TEXT] [--layout TEXT] "
        "[--quick] [--only store|uploads|startup|passkey|params] [--max-upload MIB] "
        "[--private-etc]");
  if (!o.only.empty() && o.only != "store" && o.only != "uploads" && o.only != "startup" &&
      o.only != "passkey" && o.only != "params")
    Die("--only takes store, uploads, startup, passkey or params");
  return o;
}

int Main(int argc, char** argv) {
  double t0 = Now();
  Report rep;
  rep.opt = Parse(argc, argv);
  const Options& o = rep.opt;
  MkdirP(o.scratch);
  SetLogFile(o.scratch + "/programs.log");
  rep.machine = DescribeMachine(o.scratch);
  rep.load_start = LoadAverage();

  // Uploads: 1 GiB for the throughput and memory goals, 4 GiB for memory
  // (and a throughput figure), as far as the disk allows: the body and one
  // copy of it at a time, and a margin.
  std::vector<uint64_t> sizes = o.quick ? std::vector<uint64_t>{64 * kMiB}
                                        : std::vector<uint64_t>{kCgiccSize, kGiB, 4 * kGiB};
  if (!o.only.empty() && o.only != "uploads") sizes.clear();
  for (uint64_t size : sizes)
    if (o.max_upload_mib > 0 && size > o.max_upload_mib * kMiB)
      rep.skipped.push_back("the " + SizeText(size) + " uploads: left out (--max-upload " +
                            std::to_string(o.max_upload_mib) + ")");
  if (o.max_upload_mib > 0)
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(),
                               [&](uint64_t size) { return size > o.max_upload_mib * kMiB; }),
                sizes.end());
  std::vector<UploadFigures> uploads;
  for (uint64_t size : sizes) {
    uint64_t need = 2 * size + kGiB;
    uint64_t free_bytes = FreeBytes(o.scratch);
    if (free_bytes < need) {
      rep.skipped.push_back("the " + SizeText(size) +
                            " uploads: " + Fmt("%.1f GiB", static_cast<double>(free_bytes) / kGiB) +
                            " free in the target directory, " +
                            Fmt("%.1f GiB", static_cast<double>(need) / kGiB) + " needed");
      continue;
    }
    Progress("making a " + SizeText(size) + " multipart body");
    Body body = MakeBody(o.scratch + "/body", size);
    int rounds = o.quick ? 2 : size < kGiB ? 9 : size == kGiB ? 5 : 3;
    Progress("uploads of " + SizeText(size) + ", " + std::to_string(rounds) + " rounds");
    uploads.push_back(MeasureUploads(o, body, rounds, size <= kGiB, o.scratch + "/out", true));
    // The same copies without the disk, where a tmpfs has room for one
    // (all but the largest body).
    const std::string shm = "/dev/shm";
    if (size <= kGiB && FreeBytes(shm) >= size + kGiB && DescribeMachine(shm).fs_type == "tmpfs") {
      static char tmpl[] = "/dev/shm/velkbench.XXXXXX";
      static bool made = false;
      if (!made && mkdtemp(tmpl) != nullptr) {
        made = true;
        // Removed also when a failed run ends the harness (Die calls exit).
        atexit([] { RemoveTree(tmpl); });
      }
      if (made) {
        Progress("uploads of " + SizeText(size) + " into tmpfs, " + std::to_string(rounds) +
                 " rounds");
        uploads.push_back(MeasureUploads(o, body, rounds, size <= kGiB, tmpl, false));
        EmptyDir(tmpl);
      }
    }
    unlink(body.path.c_str());
  }
  if (!uploads.empty()) ReportUploads(rep, uploads);

  const bool all = o.only.empty();
  if (all || o.only == "startup") MeasureStartup(rep, o);
  if (o.only == "startup") MeasureRequests(rep, o, false);
  if (all || o.only == "store") {
    MeasureRequests(rep, o, true);
    MeasureLogin(rep, o);
    MeasureLoad(rep, o);
  }
  if (o.only == "passkey") MeasureLogin(rep, o);
  if (all || o.only == "params") MeasureFormMemory(rep, o);
  if (all || o.only == "params") MeasureParamsFresh(rep, o);
  if (all) MeasureGbench(rep, o);
  WriteReport(rep, Now() - t0);
  Progress("report written to " + o.out);
  return 0;
}

}  // namespace
}  // namespace vb

int main(int argc, char** argv) { return vb::Main(argc, argv); }
