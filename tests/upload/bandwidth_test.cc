// The bandwidth-limited copy against the stand-in bandwidth service (its
// VELKBW_TRACE journal shows which calls the copy made, in order).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "support/wait.h"
#include "upload_support.h"

namespace {

using ut::Closing;
using ut::Field;
using ut::FileHead;
using ut::FilePart;
using ut::kLine;

struct BwRoot {
  vt::TempRoot root;
  std::string dir, trace;
  BwRoot() {
    root.Write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1001:100::/home/alice:/bin/sh\n");
    root.Mkdir("/tmp/up", 0777);
    dir = root.Path("/tmp/up");
    trace = root.Path("/tmp/bw.trace");
  }
  // What the web server would tell the service: alice's client is gone.
  void CloseClient() const {
    root.Mkdir("/usr/velk/etc/private", 0700);
    root.Mkdir("/usr/velk/etc/private/bandwidth", 0700);
    root.Write("/usr/velk/etc/private/bandwidth/closed.1001", "");
  }
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    std::istringstream in(vt::ReadFile(trace));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The hook the tests run inside the copy, after each write.
std::function<void()> g_after_write;
int AfterWrite(uint64_t, uint64_t) {
  if (g_after_write) g_after_write();
  return 0;
}

// In the child: loads the fields, then the bandwidth copy into target.
ut::Outcome ChildBw(const std::string& target, const char* user = "alice") {
  ut::Outcome o;
  CgiContext ctx = {};
  UploadStatus st;
  char b[256], n[64], f[491];
  o.ret = VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f);
  if (o.ret == 1)
    o.ret = VelkCgiLoadUploadFileBW(&ctx, target.c_str(), AfterWrite, &st, b, n, f, user);
  o.code = st.code;
  const char* p = ctx.phParam != nullptr ? VLIBCSzHashGetValue(ctx.phParam, "f_tmp") : nullptr;
  if (p != nullptr) o.stored = p;
  return o;
}

vt::ChildOptions Opts(const BwRoot& r, const std::string& body) {
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.env.push_back({"VELKBW_TRACE", r.trace});
  o.stdin_pieces = {body};
  return o;
}

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

TEST(UploadBandwidth, UnlimitedCopyAndProgressFigure) {
  BwRoot r;
  const std::string data(200000, 'd');
  const std::string body = FilePart("f", "a.bin", data) + Closing();
  const std::string target = r.dir + "/t";
  auto res = vt::RunChild(Opts(r, body), [&] { return ChildBw(target).ret; });
  EXPECT_EQ(res.ret, 1) << res.LogText();
  EXPECT_EQ(vt::ReadFile(target), data);
  auto t = r.Trace();
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t.front(), "config 1001 0");
  EXPECT_EQ(t[1], "init");
  // The last pacing call reports the whole body: 10000.
  std::string lastSleep;
  for (const auto& l : t)
    if (l.rfind("sleep ", 0) == 0) lastSleep = l;
  EXPECT_EQ(lastSleep.substr(lastSleep.rfind(' ') + 1), "10000");
  EXPECT_EQ(t[t.size() - 2], "remove");
  EXPECT_EQ(t.back(), "free");
}

// With a limit, each read takes what the service allows; a SIGHUP makes
// the service re-read the limit before the next read, once however many
// signals came.
TEST(UploadBandwidth, HangUpReachesServiceOnceBeforeNextRead) {
  BwRoot r;
  r.root.Write("/usr/velk/etc/bandwidth.conf", "1001=\"400000\"\n");
  const std::string data(300000, 'h');
  const std::string body = FilePart("f", "a.bin", data) + Closing();
  const std::string target = r.dir + "/t";
  const std::string conf = r.root.Path("/usr/velk/etc/bandwidth.conf");
  auto res = vt::RunChild(Opts(r, body), [&] {
    signal(SIGHUP, reinterpret_cast<void (*)(int)>(VelkCgiRecvHup));
    int writes = 0;
    g_after_write = [&] {
      if (++writes == 2) {
        vt::WriteFile(conf, "1001=\"800000\"\n");
        raise(SIGHUP);
        raise(SIGHUP);
        raise(SIGHUP);
      }
    };
    return ChildBw(target).ret;
  });
  EXPECT_EQ(res.ret, 1) << res.LogText();
  EXPECT_EQ(vt::ReadFile(target), data);
  auto t = r.Trace();
  EXPECT_EQ(Count(t, "hup"), 1);
  // estimate, sleep (1st write), estimate, sleep (2nd write: the signals),
  // then the hang-up call before the next estimate and read.
  ASSERT_GE(t.size(), 8u);
  EXPECT_EQ(t[2], "estimate 20000");
  EXPECT_EQ(t[4], "estimate 20000");
  EXPECT_EQ(t[6], "hup 800000");
  EXPECT_EQ(t[7], "estimate 40000");
}

std::atomic<bool> g_hup_seen{false};
void OnHup(int) {
  VelkCgiRecvHup();
  g_hup_seen = true;
}

TEST(UploadBandwidth, HangUpDuringTheWaitDoesNotEndTheUpload) {
  BwRoot r;
  const std::string body = FilePart("f", "a.bin", "slow data") + Closing();
  vt::ChildOptions o = Opts(r, body);
  o.stdin_pieces.clear();  // fed below, in step with the copy
  const std::string target = r.dir + "/t";
  const std::string trace = r.trace;
  auto res = vt::RunChild(o, [&] {
    struct sigaction sa = {};
    sa.sa_handler = OnHup;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    int in[2];
    if (pipe(in) != 0) return 100;
    dup2(in[0], 0);
    close(in[0]);
    // All but the end of the closing line: the loader reads the headers and
    // the copy starts, then waits for the rest. The hang-up comes once the
    // copy has started (its first call to the service), the rest after the
    // signal has been taken.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    std::thread feed([&, fd = in[1]] {
      pthread_sigmask(SIG_BLOCK, &hup, nullptr);  // delivered to the copy
      (void)!write(fd, body.data(), body.size() - 5);
      vt::WaitUntil([&] { return vt::ReadFile(trace).find("init\n") != std::string::npos; });
      kill(getpid(), SIGHUP);
      vt::WaitUntil([] { return g_hup_seen.load(); });
      (void)!write(fd, body.data() + body.size() - 5, 5);
      close(fd);
    });
    int ret = ChildBw(target).ret;
    feed.join();
    return g_hup_seen ? ret : 101;
  });
  EXPECT_EQ(res.ret, 1) << res.LogText();
  EXPECT_EQ(vt::ReadFile(target), "slow data");
  EXPECT_EQ(Count(r.Trace(), "hup"), 1);
}

std::atomic<int> g_sigterms{0};
void OnTerm(int) { ++g_sigterms; }

TEST(UploadBandwidth, LostConnectionRemovesFileAndSignalsParent) {
  BwRoot r;
  r.CloseClient();
  const std::string body = FilePart("f", "a.bin", std::string(100000, 'x')) + Closing();
  const std::string target = r.dir + "/t";
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  g_sigterms = 0;
  auto res = vt::RunChild(Opts(r, body), [&] {
    ut::Outcome o = ChildBw(target);
    printf("%d %d", o.ret, o.code);
    return 0;
  });
  EXPECT_EQ(res.out, "-1 -14") << res.LogText();
  EXPECT_TRUE(res.Logged("Connection was closed. user:[alice] file:[a.bin]")) << res.LogText();
  EXPECT_FALSE(r.root.Exists("/tmp/up/t"));
  EXPECT_EQ(g_sigterms.load(), 1);
  signal(SIGTERM, SIG_DFL);
}

// Another local user plants a "client gone" marker: at the name in /tmp
// that anyone could create, or in a bandwidth folder that is not the
// service's own. None of them ends alice's upload.
TEST(UploadBandwidth, MarkersOfOtherUsersEndNoUpload) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  const uid_t other = 1777;
  struct Plant {
    const char* what;
    std::function<void(const vt::TempRoot&)> make;
  } plants[] = {
      {"the shared name in /tmp",
       [&](const vt::TempRoot& root) {
         root.Write("/tmp/velkbw.closed.1001", "");
         ASSERT_EQ(0, chown(root.Path("/tmp/velkbw.closed.1001").c_str(), other, other));
       }},
      {"a folder others may write",
       [](const vt::TempRoot& root) {
         root.Mkdir("/usr/velk/etc/private/bandwidth", 0777);
         root.Write("/usr/velk/etc/private/bandwidth/closed.1001", "");
       }},
      {"a folder of another user",
       [&](const vt::TempRoot& root) {
         root.Mkdir("/usr/velk/etc/private/bandwidth", 0700);
         root.Write("/usr/velk/etc/private/bandwidth/closed.1001", "");
         ASSERT_EQ(0, chown(root.Path("/usr/velk/etc/private/bandwidth").c_str(), other, other));
       }},
      {"a link to a folder of the service's",
       [](const vt::TempRoot& root) {
         root.Mkdir("/usr/velk/etc/elsewhere", 0700);
         root.Write("/usr/velk/etc/elsewhere/closed.1001", "");
         ASSERT_EQ(0, symlink(root.Path("/usr/velk/etc/elsewhere").c_str(),
                              root.Path("/usr/velk/etc/private/bandwidth").c_str()));
       }},
  };
  // a copy that believed its client gone would signal this process
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  g_sigterms = 0;
  for (const Plant& p : plants) {
    BwRoot r;
    r.root.Mkdir("/usr/velk/etc/private", 0700);
    p.make(r.root);
    const std::string body = FilePart("f", "a.bin", "all of it") + Closing();
    const std::string target = r.dir + "/t";
    auto res = vt::RunChild(Opts(r, body), [&] { return ChildBw(target).ret; });
    EXPECT_EQ(res.ret, 1) << p.what << "\n" << res.LogText();
    EXPECT_EQ(vt::ReadFile(target), "all of it") << p.what;
  }
  EXPECT_EQ(g_sigterms.load(), 0);
  signal(SIGTERM, SIG_DFL);
}

// Once the process that started the copy has gone, its new parent (here a
// subreaper; on a server often init) is not the one to stop.
TEST(UploadBandwidth, OrphanedCopySignalsNobody) {
  BwRoot r;
  r.CloseClient();
  const std::string body = FilePart("f", "a.bin", std::string(1000, 'x')) + Closing();
  const std::string target = r.dir + "/t";
  auto res = vt::RunChild(Opts(r, body), [&] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    g_sigterms = 0;
    struct sigaction sa = {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    int report[2];
    if (pipe(report) != 0) return 100;
    pid_t starter = fork();
    if (starter == 0) {
      const pid_t starterPid = getpid();
      if (fork() == 0) {
        // Wait until the starter is gone and this process was adopted.
        while (getppid() == starterPid) usleep(1000);
        ut::Outcome o = ChildBw(target);
        int code = o.code;
        ssize_t w = write(report[1], &code, sizeof code);
        (void)w;
        _exit(0);
      }
      _exit(0);
    }
    close(report[1]);
    waitpid(starter, nullptr, 0);
    int code = 0;
    ssize_t got = read(report[0], &code, sizeof code);
    while (wait(nullptr) > 0) {
    }
    printf("%zd %d %d", got, code, g_sigterms.load());
    return 0;
  });
  EXPECT_EQ(res.out, "4 -14 0") << res.LogText();
}

TEST(UploadBandwidth, UnknownUserFailsBeforeAnythingIsWritten) {
  BwRoot r;
  const std::string body = FilePart("f", "a.bin", "abc") + Closing();
  const std::string target = r.dir + "/t";
  auto res = vt::RunChild(Opts(r, body), [&] {
    ut::Outcome o = ChildBw(target, "mallory");
    printf("%d %d", o.ret, o.code);
    return 0;
  });
  EXPECT_EQ(res.out, "-1 1");
  EXPECT_TRUE(res.Logged("VELKUserGetUGID failed. user:[mallory]")) << res.LogText();
  EXPECT_FALSE(r.root.Exists("/tmp/up/t"));
}

// The trailer: a file part followed by one more part of 2L + 69 bytes in
// all loses both; a last file part loses L + 6; an end that is neither is
// an incomplete body.
// The paced copy stores exactly the file part, whatever follows it.
TEST(UploadBandwidth, StopsAtTheDelimiterOfTheFilePart) {
  BwRoot r;
  const std::string data = "payload\r\nwith lines\n";
  const std::string oneField = Field("overwrite", "1234567") + Closing();
  struct Row {
    const char* what;
    std::string body;
    int ret, code;
    std::string content;
  };
  const Row rows[] = {
      {"short trailer", FilePart("f", "a", data) + Closing(), 1, 1, data},
      {"one small field after the file", FilePart("f", "a", data) + oneField, 1, 1, data},
      {"a field of another length after the file",
       FilePart("f", "a", data) + Field("k", "v") + Closing(), 1, 1, data},
      {"a large part after the file",
       FilePart("f", "a", data) + Field("k", std::string(200000, 'k')) + Closing(), 1, 1, data},
      {"another file after the file",
       FilePart("f", "a", data) + FilePart("g", "b", "BBBB") + Closing(), -1,
       VELKCGI_UPLOAD_MOREFILES, ""},
      {"no line end after the close delimiter", FilePart("f", "a", data) + kLine + "--", 1, 1,
       data},
      {"no trailer", FileHead("f", "a") + data, -1, -5, ""},
  };
  for (const Row& row : rows) {
    const std::string target = r.dir + "/t";
    auto res = vt::RunChild(Opts(r, row.body), [&] {
      ut::Outcome o = ChildBw(target);
      printf("%d %d", o.ret, o.code);
      return 0;
    });
    EXPECT_EQ(res.out, std::to_string(row.ret) + " " + std::to_string(row.code))
        << row.what << res.LogText();
    if (row.ret == 1)
      EXPECT_EQ(vt::ReadFile(target), row.content) << row.what;
    else
      EXPECT_FALSE(r.root.Exists("/tmp/up/t")) << row.what;
  }
}

TEST(UploadBandwidth, SliceAndLinks) {
  BwRoot r;
  const std::string slice = r.root.Path("/tmp/slice");
  const std::string victim = r.root.Path("/etc/victim");
  vt::WriteFile(victim, "precious");
  const std::string body = FilePart("f", "a", "678") + Closing();
  const std::string target = r.dir + "/t";
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
  vt::ChildOptions o = Opts(r, body);
  auto res = vt::RunChild(o, [&] { return ChildBw(target).ret; });
  EXPECT_EQ(res.ret, 1);
  EXPECT_EQ(vt::ReadFile(victim), "precious");
  EXPECT_EQ(vt::ReadFile(target), "678");

  vt::WriteFile(slice, "12345");
  o.env.push_back({"HTTP_X_TYPE_NAME", "SLICEUPLOAD"});
  o.env.push_back({"VELK_SLICE_TMP_FILE", slice});
  res = vt::RunChild(o, [&] { return ChildBw(target).ret; });
  EXPECT_EQ(res.ret, 1);
  EXPECT_EQ(vt::ReadFile(slice), "12345678");

  unlink(slice.c_str());
  ASSERT_EQ(symlink(victim.c_str(), slice.c_str()), 0);
  res = vt::RunChild(o, [&] { return ChildBw(target).ret; });
  EXPECT_EQ(res.ret, -1);
  EXPECT_EQ(vt::ReadFile(victim), "precious");
}

}  // namespace
