// The whole-body upload into two tables, and the no-truncate copy's own
// features (raw phase chunks, transfer routine).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "upload_support.h"

namespace {

using ut::Closing;
using ut::Field;
using ut::FileHead;
using ut::FilePart;
using ut::kLine;

// Both dumps hold the text of ut::ParamDump: one "name=value" line per entry, sorted by name, with
// CR and LF in values escaped.
struct AllResult {
  int ret = 0;
  std::string params, files;
};

// The body through a pipe, or, with file set, from that file (whose reads
// return all they are asked for).
AllResult RunAll(const std::string& dir, const std::string& body, ut::Env extra = {},
                 const std::string& file = "") {
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  for (auto& e : extra) o.env.push_back(e);
  if (file.empty())
    o.stdin_pieces = {body};
  else
    o.stdin_file = file;
  auto r = vt::RunChild(o, [&] {
    VLIBC_SZHASH* params = VLIBCSzHashAlloc(128);
    VLIBC_SZHASH* files = VLIBCSzHashAlloc(128);
    int ret = VelkCgiLoadUploadAll(&params, &files, dir.c_str(), nullptr);
    printf("%d\n%s--\n%s", ret, ut::ParamDump(params).c_str(), ut::ParamDump(files).c_str());
    return 0;
  });
  AllResult a;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  a.ret = atoi(line.c_str());
  bool second = false;
  while (std::getline(in, line)) {
    if (line == "--") {
      second = true;
      continue;
    }
    (second ? a.files : a.params) += line + "\n";
  }
  return a;
}

TEST(UploadAll, FieldsAndFileAroundIt) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string body = Field("a", "1") + Field("b", "2") +
                           FilePart("doc", "C:\\Users\\me\\x.txt", "file\r\nbody") +
                           Field("c", "three\r\nline\nvalue") + Closing();
  auto a = RunAll(dir, body);
  EXPECT_EQ(a.ret, 1);
  // The client file name is reduced to its last component, as the other
  // loaders publish it; the value keeps its inner line breaks and loses the
  // CR LF before the delimiter.
  EXPECT_EQ(a.params, "a=1\nb=2\nc=three\\r\\nline\\nvalue\ndoc=x.txt\n");
  ASSERT_EQ(a.files.rfind("doc_tmp=" + dir + "/upload_tmp.", 0), 0u) << a.files;
  const std::string path = a.files.substr(8, a.files.size() - 9);
  EXPECT_EQ(vt::ReadFile(path), "file\r\nbody");
}

TEST(UploadAll, EmptyFilePartAndSeveralFiles) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string body = FilePart("none", "", "") + FilePart("one", "1.bin", "AAA") +
                           FilePart("two", "2.bin", "BBBB") + Closing();
  auto a = RunAll(dir, body);
  EXPECT_EQ(a.ret, 1);
  // A part with an empty file name still leaves a parameter with an empty value, but no "_tmp"
  // entry in the files table.
  EXPECT_EQ(a.params, "none=\none=1.bin\ntwo=2.bin\n");
  std::istringstream in(a.files);
  std::string l1, l2;
  // The dump is sorted by name, so one_tmp comes first and two_tmp second, whatever order the hash
  // table lists them in.
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(vt::ReadFile(l1.substr(l1.find('=') + 1)), "AAA") << a.files;
  EXPECT_EQ(vt::ReadFile(l2.substr(l2.find('=') + 1)), "BBBB") << a.files;
  EXPECT_EQ(a.files.find("none_tmp"), std::string::npos);
}

// File data is read in large chunks, past the window. What a chunk holds
// after a file's delimiter (here another file, a value longer than the
// window, a third file) must reach the parts after it whole and in order,
// and a delimiter that a chunk's end cuts, anywhere in it, must be found.
// From a file the reads are as large as asked, so the chunks end where the
// rows put the first delimiter: a 64 KiB window, then 1 MiB reads.
TEST(UploadAll, PartsAfterAFileInTheSameLargeRead) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const ut::QuickDir quick(root.Path("/tmp/up"));
  const std::string dir = quick.path();
  std::mt19937 rng(11);
  // Binary data with line ends and starts of the delimiter, never all of it.
  auto data = [&](size_t n) {
    std::string d;
    while (d.size() < n) {
      switch (rng() % 6) {
        case 0:
          d += "\r\n";
          break;
        case 1:
          d += "\r\n" + kLine.substr(0, 1 + rng() % (kLine.size() - 1)) + "#";
          break;
        default:
          d += static_cast<char>(rng() % 256);
          break;
      }
    }
    d.resize(n);
    return d;
  };
  const std::string two = data(200000), three = "CCC", value(100000, 'v');
  const std::string rest = FilePart("two", "2.bin", two) + Field("mid", value) +
                           FilePart("three", "3.bin", three) + Field("end", "e") + Closing();
  const size_t head = FileHead("one", "1.bin").size();
  const size_t chunkEnd = 65536 + (1u << 20);  // where the second large read ends
  const size_t delim = kLine.size() + 2;       // CR LF and the boundary line
  std::vector<size_t> sizes = {(3u << 20) / 2, 70000};
  for (size_t before :
       {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, delim - 1, delim, delim + 1})
    sizes.push_back(chunkEnd - before - head);  // the delimiter ends `before` bytes late
  for (size_t n : sizes) {
    SCOPED_TRACE("first file of " + std::to_string(n) + " bytes");
    const std::string one = data(n);
    const std::string body = FilePart("one", "1.bin", one) + rest;
    root.Write("/tmp/body", body);
    for (const bool fromFile : {true, false}) {
      SCOPED_TRACE(fromFile ? "from a file" : "through a pipe");
      auto a = RunAll(dir, body, {}, fromFile ? root.Path("/tmp/body") : "");
      EXPECT_EQ(a.ret, 1);
      EXPECT_EQ(a.params, "end=e\nmid=" + value + "\none=1.bin\nthree=3.bin\ntwo=2.bin\n");
      std::istringstream in(a.files);
      std::string line;
      std::map<std::string, std::string> stored;
      while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        stored[line.substr(0, eq)] = vt::ReadFile(line.substr(eq + 1));
        unlink(line.substr(eq + 1).c_str());
      }
      EXPECT_EQ(stored.size(), 3u) << a.files;
      EXPECT_TRUE(stored["one_tmp"] == one) << stored["one_tmp"].size() << " bytes";
      EXPECT_TRUE(stored["two_tmp"] == two) << stored["two_tmp"].size() << " bytes";
      EXPECT_EQ(stored["three_tmp"], three);
    }
  }
}

TEST(UploadAll, Failures) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  struct Row {
    const char* what;
    std::string body;
    int ret;
  };
  const Row rows[] = {
      {"no closing line", Field("a", "1"), -9},
      {"field name of 64 characters", Field(std::string(64, 'n'), "v") + Closing(), -5},
      {"field name of 63 characters", Field(std::string(63, 'n'), "v") + Closing(), 1},
      {"value without delimiter",
       kLine + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz", -9},
      // Field values together stay within form_body_max_bytes (1 MiB).
      {"values of 1 MiB in all",
       Field("a", std::string(1 << 19, 'v')) + Field("b", std::string(1 << 19, 'w')) + Closing(),
       1},
      {"values one byte above 1 MiB in all",
       Field("a", std::string(1 << 19, 'v')) + Field("b", std::string((1 << 19) + 1, 'w')) +
           Closing(),
       -9},
      {"one value of 3 MiB", Field("a", std::string(3 << 20, 'v')) + Closing(), -9},
  };
  for (const Row& row : rows) EXPECT_EQ(RunAll(dir, row.body).ret, row.ret) << row.what;
  vt::ChildOptions o;
  auto r = vt::RunChild(o, [&] {
    VLIBC_SZHASH* h = VLIBCSzHashAlloc(128);
    VLIBC_SZHASH* none = nullptr;
    return VelkCgiLoadUploadAll(&h, &none, dir.c_str(), nullptr);
  });
  EXPECT_EQ(r.ret, -9);
  setenv("CONTENT_TYPE", "multipart/form-data; boundary=x", 1);
  unsetenv("CONTENT_LENGTH");
  VLIBC_SZHASH* a = VLIBCSzHashAlloc(128);
  VLIBC_SZHASH* b = VLIBCSzHashAlloc(128);
  EXPECT_EQ(VelkCgiLoadUploadAll(&a, &b, dir.c_str(), nullptr), -6);
  VLIBCSzHashFree(a);
  VLIBCSzHashFree(b);
}

// CONTENT_LENGTH covers the whole body, including the bytes the first loader has already read. The
// second loader must take those into account to find the end and return 1.
TEST(UploadAll, AfterNumParamsCountsWhatItConsumed) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string first = Field("dest", "s1");
  // NumParams leaves the boundary line after the value unread.
  const std::string body = first + Field("b", "2") + FilePart("f", "x", "data") + Closing();
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.stdin_pieces = {body};
  auto r = vt::RunChild(o, [&] {
    CgiContext ctx = {};
    UploadStatus st;
    char bnd[256];
    // The 10 keeps a failure of this first step apart from the results of the upload below.
    if (VelkCgiLoadUploadNumParams(&ctx, 1, nullptr, &st, bnd, sizeof bnd) != 1) return 10;
    VLIBC_SZHASH* params = VLIBCSzHashAlloc(128);
    VLIBC_SZHASH* files = VLIBCSzHashAlloc(128);
    int ret = VelkCgiLoadUploadAll(&params, &files, dir.c_str(), nullptr);
    // The first table holds only dest and the second only what followed it, so the expected text
    // also shows which call stored which field.
    printf("%s%s", ut::ParamDump(ctx.phParam).c_str(), ut::ParamDump(params).c_str());
    return ret;
  });
  EXPECT_EQ(r.ret, 1) << r.LogText();
  EXPECT_EQ(r.out, "dest=s1\nb=2\nf=x\n");
}

// A field value the process cannot hold under its memory limit (a web
// server's limit on CGI programs) fails the upload with -9; it does not end
// the process. The sanitizers reserve far more address space than any limit
// the test could set, so the case runs in plain builds only.
TEST(UploadAll, ValueBeyondTheMemoryLimitFailsTheUpload) {
  if (ut::UnderAddressSanitizer()) GTEST_SKIP() << "address-space limit under AddressSanitizer";
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string body = Field("a", std::string(48 << 20, 'v')) + Field("b", "2") + Closing();
  root.Write("/tmp/body", body);
  // Field values may hold up to 64 MiB here: the memory limit comes first.
  root.Write("/usr/velk/etc/login.conf", "form_body_max_bytes=\"67108864\"\n");
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.stdin_file = root.Path("/tmp/body");
  auto r = vt::RunChild(o, [&] {
    VLIBC_SZHASH* params = VLIBCSzHashAlloc(128);
    VLIBC_SZHASH* files = VLIBCSzHashAlloc(128);
    // The address space in use now, and 32 MiB more: the value's buffer
    // cannot grow to 64 MiB.
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) return 100;
    fclose(statm);
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (32u << 20);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 101;
    return VelkCgiLoadUploadAll(&params, &files, dir.c_str(), nullptr);
  });
  ASSERT_TRUE(r.returned) << "signal " << r.signal << ", exit " << r.exit_code << "\n"
                          << r.err << r.LogText();
  EXPECT_EQ(r.ret, -9);
  EXPECT_TRUE(r.Logged("Alloc Memory Fail")) << r.LogText();
  EXPECT_TRUE(r.Logged("failed to read parameter")) << r.LogText();
}

// ---- the no-truncate copy ---------------------------------------------------

std::vector<int64_t> g_previous;
uint64_t g_chunk = 0;
// Records what the copy passes as the previous chunk's size and answers with the size under test.
uint64_t ChunkSize(int64_t previous, uint64_t, uint64_t) {
  g_previous.push_back(previous);
  return g_chunk;
}

TEST(UploadNoTruncate, ChunkSizeCallback) {
  vt::TempRoot root;
  const std::string data(400000, 'q');
  const std::string body = Field("a", "1") + FilePart("f", "big", data) + Closing();
  root.Write("/tmp/body", body);
  for (uint64_t chunk : {0ull, 70000ull, 1000ull}) {
    vt::ChildOptions o;
    o.env = ut::UploadEnv(body);
    o.stdin_file = root.Path("/tmp/body");  // a file: every read is served whole
    const std::string target = root.Path("/tmp/out");
    auto r = vt::RunChild(o, [&] {
      g_chunk = chunk;
      CgiContext ctx = {};
      UploadStatus st;
      uint64_t counter = 5;
      char b[256], n[64], f[491];
      VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f);
      int ret = VelkCgiLoadUploadFileNoTruncate(&ctx, target.c_str(), nullptr, &st, ChunkSize, b, n,
                                                f, &counter, nullptr);
      printf("%d %llu %zu %lld\n", ret, static_cast<unsigned long long>(counter), g_previous.size(),
             static_cast<long long>(g_previous.size() > 2 ? g_previous[2] : -1));
      return 0;
    });
    const size_t raw = chunk == 1000 ? 1000 : 65536;
    std::ostringstream want;
    want << "1 " << data.size() + 5 << " ";
    EXPECT_EQ(r.out.rfind(want.str(), 0), 0u) << "chunk " << chunk << ": " << r.out;
    EXPECT_NE(r.out.find(" " + std::to_string(raw) + "\n"), std::string::npos)
        << "chunk " << chunk << ": " << r.out;
    EXPECT_EQ(vt::ReadFile(target), data);
  }
}

// Transfer takes no arguments, so it reaches the upload's status through this pointer, which must
// be set before the copy starts.
UploadStatus* g_status = nullptr;
bool g_complete = false;
// Returns 0 in both cases; what differs is whether received reaches total, and that alone decides
// between success and -5.
int Transfer() {
  if (g_complete) g_status->received = g_status->total;
  return 0;
}

TEST(UploadNoTruncate, TransferRoutine) {
  vt::TempRoot root;
  const std::string body = FilePart("f", "x", "data") + Closing();
  for (bool complete : {true, false}) {
    vt::ChildOptions o;
    o.env = ut::UploadEnv(body);
    o.stdin_pieces = {body};
    auto r = vt::RunChild(o, [&] {
      CgiContext ctx = {};
      UploadStatus st;
      char b[256], n[64], f[491];
      VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f);
      g_status = &st;
      g_complete = complete;
      int ret = VelkCgiLoadUploadFileNoTruncate(&ctx, "/nonexistent/target", nullptr, &st, nullptr,
                                                b, n, f, nullptr, Transfer);
      // The child hands back one number: 1 on success, otherwise the status code, which tells more
      // than the copy's own result.
      return ret == 1 ? 1 : st.code;
    });
    EXPECT_EQ(r.ret, complete ? 1 : -5);
  }
}

TEST(UploadNoTruncate, BadArgumentsAndNoLength) {
  UploadStatus st = {};
  CgiContext ctx = {};
  EXPECT_EQ(VelkCgiLoadUploadFileNoTruncate(&ctx, "", nullptr, &st, nullptr, "--b", "n", "f",
                                            nullptr, nullptr),
            -1);
  // Both calls share st, so each code has to be checked before the next call overwrites it.
  EXPECT_EQ(st.code, -9);
  EXPECT_EQ(VelkCgiLoadUploadFileNoTruncate(&ctx, "/x", nullptr, &st, nullptr, "--b", "n", "f",
                                            nullptr, nullptr),
            -1);
  // With a target given, the call gets past the -9 case and stops at -6, the result
  // UploadAll.Failures also gets without CONTENT_LENGTH.
  EXPECT_EQ(st.code, -6);
}

}  // namespace
