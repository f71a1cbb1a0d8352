// Clients that misbehave on the wire: one that closes its side early and one
// that stalls, against the upload copies and loaders and the POST reader.
// A close ends in "incomplete" (-5), a stall in a time-out (-7), and neither
// leaves a file behind. Test builds shorten the wait for data to
// VELKCGI_UPLOAD_WAIT seconds.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/root.h"
#include "upload/upload_support.h"
#include "velkcgi.h"

namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(ClientFaults, UploadClientClosesEarlyOrStalls) {
  vt::TempRoot root;
  const std::string body =
      ut::Field("a", "1") + ut::FilePart("f", "x.bin", Data(200000)) + ut::Closing();
  const size_t headers_end = body.find("\r\n\r\n", body.find("filename")) + 4;
  // The codes of the copies "file", "todir", "notrunc" and "all": the scan
  // of the whole-body upload reports any failure to read the file as -9, and
  // a body that ends (or stops) inside the part headers as incomplete.
  struct Row {
    const char* what;
    size_t sent;  // bytes the client sends
    bool stall;   // then keeps the connection open instead of closing it
    int code[4];
  } rows[] = {
      {"closes inside the file data", 100000, false, {-5, -5, -5, -9}},
      {"closes inside the part headers", headers_end - 20, false, {-5, -5, -5, -5}},
      {"closes before the first byte", 0, false, {-5, -5, -5, -5}},
      {"stalls inside the file data", 100000, true, {-7, -7, -7, -9}},
      {"stalls inside the part headers", headers_end - 20, true, {-7, -7, -7, -5}},
  };
  for (const Row& r : rows) {
    const char* const copies[] = {"file", "todir", "notrunc", "all"};
    for (int c = 0; c < 4; ++c) {
      const char* copy = copies[c];
      SCOPED_TRACE(std::string(r.what) + " / " + copy);
      const std::string dir = root.Path("/tmp/up");
      vt::MkdirP(dir, 0777);
      const bool to_dir = strcmp(copy, "todir") == 0 || strcmp(copy, "all") == 0;
      const std::string target = to_dir ? dir : dir + "/target";
      vt::ChildOptions o;
      o.env = ut::UploadEnv(body);
      o.env.emplace_back("VELKCGI_UPLOAD_WAIT", "1");
      o.env.emplace_back("VELKCGI_UPLOAD_DRAIN_WAIT", "1");
      if (r.sent > 0) o.stdin_pieces = {body.substr(0, r.sent)};
      o.close_stdin = !r.stall;
      o.timeout_ms = 30000;
      auto res = vt::RunChild(o, [&] {
        ut::Outcome u = ut::ChildUpload(copy, target);
        printf("%d %d", u.ret, u.code);
        return 0;
      });
      ASSERT_TRUE(res.returned) << "signal " << res.signal << (res.timed_out ? " (hung)" : "");
      int ret = 0, code = 0;
      sscanf(res.out.c_str(), "%d %d", &ret, &code);
      EXPECT_LT(ret, 0);
      EXPECT_EQ(r.code[c], code) << res.LogText();
      EXPECT_TRUE(Entries(dir).empty()) << "left behind: " << Entries(dir)[0];
    }
  }
}

TEST(ClientFaults, PostBodyClosedEarlyOrSlow) {
  vt::TempRoot root;
  const std::string body = "a=1&b=" + std::string(5000, 'x') + "&c=3";
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    int delay_ms;
    const char* referer;  // nullptr: none
    int load;
    const char* a;
    const char* c;
  } rows[] = {
      {"closes early", {body.substr(0, 2000)}, 20, nullptr, 0, "(none)", "(none)"},
      {"closes early, with a referer",
       {body.substr(0, 2000)},
       20,
       "http://h/f.cgi?a=9&c=8",
       1,
       "9",
       "8"},
      {"closes before the first byte", {}, 20, nullptr, 0, "(none)", "(none)"},
      {"stalls, then sends the rest",
       {body.substr(0, 2000), body.substr(2000)},
       1500,
       nullptr,
       1,
       "1",
       "3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vt::ChildOptions o;
    o.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
    if (r.referer != nullptr) o.env.emplace_back("HTTP_REFERER", r.referer);
    o.stdin_pieces = r.pieces;
    o.piece_delay_ms = r.delay_ms;
    auto res = vt::RunChild(o, [] {
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/tmp") != 1) return 99;
      int load = VelkCgiLoadCGIParam(&ctx);
      printf("a=%s c=%s", VelkCgiGetCGIParam(&ctx, "a", "(none)"),
             VelkCgiGetCGIParam(&ctx, "c", "(none)"));
      fflush(stdout);
      VelkCgiFree(&ctx);
      return load;
    });
    ASSERT_TRUE(res.returned) << res.err;
    EXPECT_EQ(r.load, res.ret);
    EXPECT_EQ(std::string("a=") + r.a + " c=" + r.c, res.out);
  }
}

}  // namespace
