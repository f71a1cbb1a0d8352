/*
 * Checks how a context is set up, pointed at another session store and released, and which
 * response headers it takes. Apart from the header test, each test makes a vt::TempRoot first and
 * expects the session files and log lines under it; the tables that loop over configurations or
 * directory modes make a new root per row. A test then starts from a zeroed CgiContext, calls the
 * library, compares fields, file modes and log lines, and ends with VelkCgiFree. Where standard
 * error matters, the call runs in a child process, so that this stream can be captured.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Path before the temporary root is applied. root.Path() gives the real place below the root, and
// that longer form is what the context's fields and the log messages contain.
constexpr const char* kSessionDir = "/usr/velk/etc/private/session";

// Compares the raw bytes of the whole structure, so a leftover pointer, a number, or old text
// behind a terminator makes it false.
bool IsZero(const CgiContext& ctx) {
  CgiContext zero = {};
  return memcmp(&ctx, &zero, sizeof ctx) == 0;
}

// Permission bits with the set-id and sticky bits, without the file type. A path that stat cannot
// reach gives 0, which differs from the 0700 expected by the callers, so a missing directory fails
// the test.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The flag is set only by the exact word, with or without quotes: another case, a trailing blank
// or another word leaves it 0. None of these texts makes the init itself fail.
TEST(Init, SkipCheckSrcIpOnlyForExactYes) {
  struct {
    const char* conf;  // nullptr: no configuration file
    int skip;
  } rows[] = {
      {"skip_checksrcip=\"yes\"\n", 1},
      {"skip_checksrcip=yes\n", 1},
      {"skip_checksrcip=\"Yes\"\n", 0},
      {"skip_checksrcip=\"yes \"\n", 0},
      {"skip_checksrcip=yes \n", 0},
      {"skip_checksrcip=\"1\"\n", 0},
      {"skip_checksrcip=\"no\"\n", 0},
      {"other=\"yes\"\n", 0},
      {nullptr, 0},
      {"skip_checksrcip=\"yesyesyesyesyesyes\"\n", 0},  // cut by the 16-byte read
  };
  for (const auto& r : rows) {
    vt::TempRoot root;
    if (r.conf != nullptr) root.Write("/etc/velkinfo.conf", r.conf);
    CgiContext ctx = {};
    EXPECT_EQ(VelkCgiInit("/app", &ctx), 1) << (r.conf ? r.conf : "(no file)");
    EXPECT_EQ(ctx.bSkipCheckIp, r.skip) << (r.conf ? r.conf : "(no file)");
    VelkCgiFree(&ctx);
  }
}

// A timeout of 0 is a value of its own and is kept. A negative number, a text that is no number
// and a missing file all give 15.
TEST(Init, TimeoutFromPlatformNegativeBecomes15) {
  struct {
    const char* conf;
    int minutes;
  } rows[] = {{"session_timeout=\"30\"\n", 30},
              {"session_timeout=\"0\"\n", 0},
              {"session_timeout=\"-5\"\n", 15},
              {"session_timeout=\"bad\"\n", 15},
              {nullptr, 15}};
  for (const auto& r : rows) {
    vt::TempRoot root;
    if (r.conf != nullptr) root.Write("/etc/velkinfo.conf", r.conf);
    CgiContext ctx = {};
    ASSERT_EQ(VelkCgiInit("/app", &ctx), 1);
    EXPECT_EQ(ctx.nTimeout, r.minutes) << (r.conf ? r.conf : "(no file)");
    VelkCgiFree(&ctx);
  }
  // The same rule holds for a timeout passed as an argument: -1 becomes 15, while 0 stays 0. The
  // second call also shows that timeout and skip flag can be changed on a context already in use.
  vt::TempRoot root;
  CgiContext ctx = {};
  ASSERT_EQ(VelkCgiInitEx(&ctx, -1, 0, "x", "/app"), 1);
  EXPECT_EQ(ctx.nTimeout, 15);
  ASSERT_EQ(VelkCgiSetSessionParamEx(&ctx, 0, 1, "current.users", "/app"), 1);
  EXPECT_EQ(ctx.nTimeout, 0);
  EXPECT_EQ(ctx.bSkipCheckIp, 1);
  VelkCgiFree(&ctx);
}

// The four store paths share one stem, the session directory plus "current.users", and differ only
// in their suffix.
TEST(Init, SessionPathsHeaderAndAppOption) {
  vt::TempRoot root;
  CgiContext ctx = {};
  ASSERT_EQ(VelkCgiInit("/usr/velk/ui/app", &ctx), 1);
  std::string dir = root.Path(kSessionDir);
  EXPECT_STREQ(ctx.szSessFile, (dir + "/current.users").c_str());
  EXPECT_STREQ(ctx.szAccessTimeDir, (dir + "/current.users.access.time").c_str());
  EXPECT_STREQ(ctx.szLockFile, (dir + "/current.users.lock").c_str());
  EXPECT_STREQ(ctx.szTmpFile, (dir + "/current.users.tmp").c_str());
  EXPECT_STREQ(ctx.szAppDir, "/usr/velk/ui/app");
  EXPECT_EQ(ModeOf(ctx.szAccessTimeDir), 0700u);
  // Stops here if the table was not made, so that the lookup below does not run on a null hash.
  ASSERT_NE(ctx.phHeader, nullptr);
  EXPECT_STREQ(VLIBCSzHashGetValue(ctx.phHeader, "P3P"),
               "CP=\"IDC DSP COR ADM DEVi TAIi PSA PSD IVAi IVDi CONi HIS OUR IND CNT\"");
  // VelkCgiInit takes no application name, so the option reads the same as the default store's
  // name.
  EXPECT_STREQ(VelkCgiGetOption(&ctx, VELKCGI_OPT_APP, nullptr), "current.users");
  VelkCgiFree(&ctx);
}

TEST(Init, SessionDirectoryIsOwnerOnlyAndUmaskIsKept) {
  vt::TempRoot root;
  // Puts a plain file where the session directory belongs; after the init the same path must be a
  // directory.
  root.Write(kSessionDir, "not a directory");
  // With a mask of 0 nothing narrows the modes, so the 0700 found below must be what the library
  // asked for itself.
  mode_t before = umask(0);
  CgiContext ctx = {};
  ASSERT_EQ(VelkCgiInitEx(&ctx, 10, 0, "x", "/app"), 1);
  // The mask can only be read by setting it. This one call fetches what the init left and puts the
  // process's own mask back, so that later tests do not run with 0.
  mode_t after = umask(before);
  EXPECT_EQ(after, 0u) << "the library changed the file-creation mask";
  struct stat st;
  ASSERT_EQ(stat(root.Path(kSessionDir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ModeOf(ctx.szAccessTimeDir), 0700u);
  VelkCgiFree(&ctx);

  // With a wide mask too: the mask can only narrow, never widen, the modes.
  vt::TempRoot root2;
  before = umask(022);
  CgiContext ctx2 = {};
  ASSERT_EQ(VelkCgiInitEx(&ctx2, 10, 0, "x", "/app"), 1);
  EXPECT_EQ(umask(before), 022u);
  // 0700 has none of the bits that 022 clears, so the result must be the same as with an open
  // mask.
  EXPECT_EQ(ModeOf(root2.Path(kSessionDir)), 0700u);
  VelkCgiFree(&ctx2);
}

// A session directory another user could write (or that is reached through
// a link) would let that user replace the store: the context is refused.
TEST(Init, SessionDirectoryOthersCouldWriteIsRefused) {
  struct Row {
    const char* what;
    mode_t mode;  // of the directory; 0: a link to a sound directory
    bool ok;
  };
  const Row rows[] = {{"owner-only", 0700, true},
                      {"readable by all", 0755, true},
                      {"writable by all", 0777, false},
                      {"writable by the group", 0770, false},
                      {"sticky but writable by all", 01777, false},
                      {"a link to a sound directory", 0, false}};
  for (const Row& r : rows) {
    vt::TempRoot root;
    const std::string dir = root.Path(kSessionDir);
    // Removes whatever stands at the path, so that the row alone decides what the init finds
    // there.
    ASSERT_EQ(vt::Sh("rm -rf '" + dir + "'"), 0);
    if (r.mode == 0) {
      // The target is itself owner-only, which leaves the link as the only reason for a refusal.
      root.Mkdir("/elsewhere", 0700);
      ASSERT_EQ(symlink(root.Path("/elsewhere").c_str(), dir.c_str()), 0);
    } else {
      root.Mkdir(kSessionDir, 0700);
      // A mode given at creation is narrowed by the umask: 0777 under 022 would become 0755, which
      // is an accepted row. chmod sets the exact bits.
      ASSERT_EQ(chmod(dir.c_str(), r.mode), 0);
    }
    CgiContext ctx = {};
    EXPECT_EQ(VelkCgiInitEx(&ctx, 10, 0, "x", "/app"), r.ok ? 1 : 0) << r.what;
    // The refusal must be logged for refused rows and be absent for accepted ones; other log lines
    // are passed over.
    bool said = false;
    for (const std::string& line : root.Log()) {
      if (line.find("session directory " + dir + " refused") == std::string::npos) continue;
      said = true;
      // The message names the fix, for the account the program runs as.
      struct passwd* pw = getpwuid(geteuid());
      ASSERT_NE(pw, nullptr);
      EXPECT_NE(line.find("(as root, run: velkcgi-layout --create --user " +
                          std::string(pw->pw_name) + ")"),
                std::string::npos)
          << line;
    }
    EXPECT_EQ(said, !r.ok) << r.what;
    VelkCgiFree(&ctx);
  }
  // Giving a directory to another user takes root's rights, so this case runs only then. The mode
  // is a sound 0700, so the owner alone must cause the refusal.
  if (geteuid() == 0) {
    vt::TempRoot root;
    root.Mkdir(kSessionDir, 0700);
    ASSERT_EQ(chown(root.Path(kSessionDir).c_str(), 65534, 65534), 0);
    CgiContext ctx = {};
    EXPECT_EQ(VelkCgiInitEx(&ctx, 10, 0, "x", "/app"), 0) << "another user's directory";
    VelkCgiFree(&ctx);
  }
}

// With the parent directory gone the session directory cannot be made: the init does not create
// the missing parent but returns 0.
TEST(Init, FailedMkdirLogsAndLeavesZeroedContext) {
  vt::TempRoot root;
  ASSERT_EQ(vt::Sh("rm -rf '" + root.Path("/usr/velk/etc/private") + "'"), 0);
  CgiContext ctx = {};
  ctx.nTimeout = 99;  // InitEx zeroes first
  EXPECT_EQ(VelkCgiInitEx(&ctx, 10, 0, "x", "/app"), 0);
  // A failed init leaves nothing to release, and the caller may still hand the context to
  // VelkCgiFree, as done below.
  EXPECT_TRUE(IsZero(ctx));
  auto log = root.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("velkcgi:"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("Failed to mkdir : " + root.Path(kSessionDir) + " , reason="),
            std::string::npos)
      << log[0];
  VelkCgiFree(&ctx);
  EXPECT_TRUE(IsZero(ctx));
}

// A CGI program's standard error is the web server's error log: why a request
// could not start goes there always, every other message only when the
// system log is not there to take it.
TEST(Init, ErrorsReachStandardError) {
  struct {
    bool syslog;  // a system log listens
    bool init;    // the failure is the start of a request (else a later call)
    bool shown;   // the message is on standard error
  } rows[] = {
      {false, true, true},
      {true, true, true},
      {false, false, true},
      {true, false, false},
  };
  for (const auto& row : rows) {
    vt::TempRoot root;
    // This makes the init fail at its mkdir. The other call fails on its null last argument,
    // whatever the disk holds.
    ASSERT_EQ(vt::Sh("rm -rf '" + root.Path("/usr/velk/etc/private") + "'"), 0);
    int logd = -1;
    if (row.syslog) {
      root.Mkdir("/dev");
      // A bound datagram socket plays the system log. Nothing reads from it; a sender can deliver
      // as long as it is open.
      logd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::string where = root.Path("/dev/log");
      // sun_path is a short fixed array. The strict "less than" leaves room for the terminator,
      // which the memcpy below copies too.
      ASSERT_LT(where.size(), sizeof addr.sun_path);
      memcpy(addr.sun_path, where.c_str(), where.size() + 1);
      ASSERT_EQ(bind(logd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    }
    vt::ChildResult r = vt::RunChild({}, [&] {
      CgiContext ctx = {};
      if (row.init) return VelkCgiInit("/app", &ctx);
      return VelkCgiSetSessionParamEx(&ctx, 1, 0, "s", nullptr);
    });
    // Closed only after the child has ended; closed earlier, the row would turn into one without a
    // listener.
    if (logd >= 0) close(logd);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.ret, 0);
    std::string text = row.init ? "Failed to mkdir : " + root.Path(kSessionDir) + " , reason="
                                : std::string("bad parameters");
    SCOPED_TRACE(std::string(row.syslog ? "syslog" : "no syslog") + (row.init ? ", init" : ""));
    if (!row.shown) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // One line: the program's name, then the message as logged.
    ASSERT_FALSE(r.err.empty());
    // The first line break must also be the last character, which proves that there is exactly one
    // line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // rfind with position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(r.err.rfind(std::string(program_invocation_short_name) + ": velkcgi:", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    // Showing a message on standard error does not replace logging it: the log must hold it as
    // well.
    EXPECT_TRUE(r.Logged(text)) << r.LogText();
  }
}

TEST(Init, NullArgumentsFail) {
  vt::TempRoot root;
  CgiContext ctx = {};
  EXPECT_EQ(VelkCgiInitEx(nullptr, 1, 0, "x", "/a"), 0);
  EXPECT_EQ(VelkCgiInitEx(&ctx, 1, 0, nullptr, "/a"), 0);
  EXPECT_EQ(VelkCgiInitEx(&ctx, 1, 0, "x", nullptr), 0);
  EXPECT_EQ(VelkCgiInit("/a", nullptr), 0);
  EXPECT_EQ(VelkCgiInit(nullptr, &ctx), 0);
  // Drops what the init calls above logged, so that the count of two belongs to the two calls that
  // follow.
  root.ClearLog();
  EXPECT_EQ(VelkCgiSetSessionParam(&ctx, 1, 0, nullptr, "/a"), 0);
  EXPECT_EQ(VelkCgiSetSessionParamEx(&ctx, 1, 0, "s", nullptr), 0);
  auto log = root.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("bad parameters"), std::string::npos) << log[0];
  VelkCgiFree(&ctx);
}

// The plain setter takes the name as the application option and leaves the store at
// "current.users". The Ex setter, used in the next test, takes it as the name of the store and
// changes the paths.
TEST(SessionParam, AppNameGoesToOptionStoreStaysCurrentUsers) {
  vt::TempRoot root;
  CgiContext ctx = {};
  ASSERT_EQ(VelkCgiInitEx(&ctx, 5, 0, "x", "/app"), 1);
  EXPECT_STREQ(VelkCgiGetOption(&ctx, VELKCGI_OPT_APP, nullptr), "x");
  EXPECT_STREQ(ctx.szSessFile, root.Path("/usr/velk/etc/private/session/current.users").c_str());
  ASSERT_EQ(VelkCgiSetSessionParam(&ctx, 5, 0, "other.app", "/app"), 1);
  EXPECT_STREQ(VelkCgiGetOption(&ctx, VELKCGI_OPT_APP, nullptr), "other.app");
  EXPECT_STREQ(ctx.szSessFile, root.Path("/usr/velk/etc/private/session/current.users").c_str());
  VelkCgiFree(&ctx);
}

TEST(SessionParam, RebuildPointsAtAnotherStoreAndKeepsHashes) {
  vt::TempRoot root;
  CgiContext ctx = {};
  ASSERT_EQ(VelkCgiInitEx(&ctx, 5, 0, "x", "/app"), 1);
  ASSERT_EQ(VelkCgiSetHTTPHeader(&ctx, "X-A", "1"), 1);
  VLIBC_SZHASH* header = ctx.phHeader;
  ASSERT_EQ(VelkCgiSetSessionParamEx(&ctx, 7, 1, "admin.users", "/other"), 1);
  std::string dir = root.Path(kSessionDir);
  EXPECT_STREQ(ctx.szSessFile, (dir + "/admin.users").c_str());
  EXPECT_STREQ(ctx.szAccessTimeDir, (dir + "/admin.users.access.time").c_str());
  EXPECT_STREQ(ctx.szLockFile, (dir + "/admin.users.lock").c_str());
  EXPECT_STREQ(ctx.szTmpFile, (dir + "/admin.users.tmp").c_str());
  EXPECT_STREQ(ctx.szAppDir, "/other");
  EXPECT_EQ(ctx.nTimeout, 7);
  EXPECT_EQ(ctx.bSkipCheckIp, 1);
  // The table must be the very same one: freeing and remaking it would lose headers that were set
  // before the change of store.
  EXPECT_EQ(ctx.phHeader, header);
  EXPECT_STREQ(VLIBCSzHashGetValue(ctx.phHeader, "X-A"), "1");
  EXPECT_EQ(ModeOf(ctx.szAccessTimeDir), 0700u);
  VelkCgiFree(&ctx);
}

// Only the access-time directory is blocked here, the session directory is sound. That costs one
// log line, and the call still returns 1.
TEST(SessionParam, AccessDirFailureIsLoggedNotFatal) {
  vt::TempRoot root;
  CgiContext ctx = {};
  ASSERT_EQ(VelkCgiInitEx(&ctx, 5, 0, "x", "/app"), 1);
  // A file where the access-time directory belongs.
  root.Write(std::string(kSessionDir) + "/blocked.access.time", "x");
  root.ClearLog();
  EXPECT_EQ(VelkCgiSetSessionParamEx(&ctx, 5, 0, "blocked", "/app"), 1);
  auto log = root.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Fail to mkdir : " + root.Path(kSessionDir) + "/blocked.access.time"),
            std::string::npos)
      << log[0];
  VelkCgiFree(&ctx);
}

// Freeing accepts a zeroed context and a null pointer. After real use it brings the context back
// to all zero bytes, so the same variable can go through another init.
TEST(Free, ZeroedStaysZeroedAndContextCanBeReused) {
  vt::TempRoot root;
  CgiContext ctx = {};
  VelkCgiFree(&ctx);
  EXPECT_TRUE(IsZero(ctx));
  VelkCgiFree(nullptr);
  ASSERT_EQ(VelkCgiInit("/app", &ctx), 1);
  ASSERT_EQ(VelkCgiSetOption(&ctx, VELKCGI_OPT_HOST, "1.2.3.4"), 1);
  VelkCgiFree(&ctx);
  EXPECT_TRUE(IsZero(ctx));
  ASSERT_EQ(VelkCgiInit("/app", &ctx), 1);
  // The host stored before the free must be gone, so the default comes back.
  EXPECT_STREQ(VelkCgiGetOption(&ctx, VELKCGI_OPT_HOST, "none"), "none");
  VelkCgiFree(&ctx);
}

// The context is only zeroed, with no init before: the first accepted header has to make the table
// itself. A second value under the same name replaces the first.
TEST(Header, SetReplaceAndRefuse) {
  CgiContext ctx = {};
  EXPECT_EQ(VelkCgiSetHTTPHeader(&ctx, "X-A", "1"), 1);
  EXPECT_EQ(VelkCgiSetHTTPHeader(&ctx, "X-A", "2"), 1);
  EXPECT_STREQ(VLIBCSzHashGetValue(ctx.phHeader, "X-A"), "2");
  EXPECT_EQ(VelkCgiSetHTTPHeader(nullptr, "X-A", "1"), 0);
  EXPECT_EQ(VelkCgiSetHTTPHeader(&ctx, nullptr, "1"), 0);
  EXPECT_EQ(VelkCgiSetHTTPHeader(&ctx, "X-A", nullptr), 0);
  // A line break would start a header line (or the body) of the sender's choosing.
  const char* bad[][2] = {{"X-B", "1\r\nSet-Cookie: id=forged"},
                          {"X-B", "1\nX: y"},
                          {"X-B\r\nSet-Cookie", "id=forged"},
                          {"X-B: 1", "2"},
                          {"", "x"}};
  for (const auto& b : bad) {
    EXPECT_EQ(VelkCgiSetHTTPHeader(&ctx, b[0], b[1]), 0) << b[0] << " / " << b[1];
  }
  // The enumeration hands over a list that the caller has to free.
  VLIBC_SZLIST* keys = nullptr;
  EXPECT_EQ(VLIBCSzHashEnumKey(ctx.phHeader, &keys), 1);
  VLIBCSzListFree(keys);
  VelkCgiFree(&ctx);
}

}  // namespace
