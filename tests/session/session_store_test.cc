// The session store's files: lookups by exact identifier, line limits, the
// atomic rewrite and its modes, and opening files others can plant.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files.h"
#include "session/session_internal.h"
#include "support/child.h"
#include "support/root.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

// Points a hand-built context at files under a temporary root, runs lookups and rewrites through
// it, and then judges them by what is on disk: content, mode and any leftover temporary file.
// Cases that change the creation mask or the file-size limit run in a child process, so that the
// settings do not reach the other tests.
constexpr const char* kDir = "/usr/velk/etc/private/session";
constexpr const char* kStore = "/usr/velk/etc/private/session/current.users";

// A context pointed at the test root's store, as the context setup leaves it.
struct StoreContext {
  CgiContext ctx{};
  // Only these four paths are set; the rest of ctx stays zero. The strings come from strdup
  // because the destructor releases them with free, so a StoreContext must not be copied. The
  // temporary path lies beside the store since rename cannot cross file systems.
  explicit StoreContext(const vt::TempRoot& root) {
    root.Mkdir(kDir, 0777);
    ctx.szSessFile = strdup(root.Path(kStore).c_str());
    ctx.szAccessTimeDir = strdup(root.Path(std::string(kStore) + ".access.time").c_str());
    ctx.szLockFile = strdup(root.Path(std::string(kStore) + ".lock").c_str());
    ctx.szTmpFile = strdup(root.Path(std::string(kStore) + ".tmp").c_str());
  }
  ~StoreContext() {
    free(ctx.szSessFile);
    free(ctx.szAccessTimeDir);
    free(ctx.szLockFile);
    free(ctx.szTmpFile);
  }
};

// Values go in unescaped, so a quote or backslash in an argument would break the JSON. The newline
// ends the record.
std::string Line(const char* id, const char* name, const char* extra = "") {
  return std::string("{\"host\":\"10.0.0.2\",\"name\":\"") + name + "\",\"id\":\"" + id +
         "\",\"pos\":\"1\",\"extra\":\"" + extra + "\"}\n";
}

TEST(SessionStore, GetBySidMatchesTheIdExactly) {
  vt::TempRoot root;
  StoreContext s(root);
  // Lines that hold "alice" or "S2" elsewhere than in "id" must not answer
  // for them; a line over the limit is one garbled line.
  std::string overlong =
      "{\"host\":\"h\",\"name\":\"mallory\",\"id\":\"S3\",\"pos\":\"1\",\"extra\":\"" +
      std::string(800, 'x') + "\"}\n";
  // S2 stands first in the extra field of alice's line, so a plain text search would answer alice
  // where bob is right. S5 and S6 share one line, which is not strict JSON, so neither is found.
  root.Write(kStore, Line("S1", "alice", "S2") + "{'id':'S4','name':'eve'}\n" + overlong +
                         "{\"id\":\"S5\",\"name\":\"x\"} {\"id\":\"S6\",\"name\":\"root\"}\n" +
                         "not json \"S7\"\n" + Line("S2", "bob") + Line("alice", "carol"));
  struct Row {
    const char* sid;
    int ret;
    const char* name;
  } rows[] = {{"S1", 1, "alice"}, {"S2", 1, "bob"},    {"S3", 0, ""}, {"S4", 0, ""},
              {"S5", 0, ""},      {"S6", 0, ""},       {"S7", 0, ""}, {"alice", 1, "carol"},
              {"bob", 0, ""},     {"10.0.0.2", 0, ""}, {"S", 0, ""},  {"../S1", 0, ""}};
  root.ClearLog();
  for (const Row& r : rows) {
    char buf[64] = "";
    EXPECT_EQ(VelkCgiJsonRecordGetBySID(&s.ctx, r.sid, 1, buf, sizeof buf), r.ret) << r.sid;
    EXPECT_STREQ(buf, r.name) << r.sid;
  }
  EXPECT_TRUE(root.Log().empty()) << testing::PrintToString(root.Log());
  char buf[8];
  EXPECT_EQ(VelkCgiJsonRecordGetBySID(&s.ctx, "S1", 14, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "S2");
  EXPECT_EQ(VelkCgiJsonRecordGetBySID(&s.ctx, "S1", 15, buf, sizeof buf), 0);  // no key
  EXPECT_EQ(VelkCgiJsonRecordGetBySID(&s.ctx, "S1", 16, buf, sizeof buf), 0);
  EXPECT_EQ(VelkCgiJsonRecordGetBySID(&s.ctx, nullptr, 1, buf, sizeof buf), 0);
  EXPECT_EQ(VelkCgiJsonRecordGetBySID(nullptr, "S1", 1, buf, sizeof buf), 0);
  // Three lines fit one for each bad argument (index 16, null identifier, null context) and none
  // for the key that is merely absent.
  EXPECT_EQ(root.Log().size(), 3u) << testing::PrintToString(root.Log());
}

TEST(SessionStore, GetBySidWithoutStore) {
  vt::TempRoot root;
  StoreContext s(root);
  char buf[8] = "";
  EXPECT_EQ(VelkCgiJsonRecordGetBySID(&s.ctx, "S1", 1, buf, sizeof buf), 0);
}

TEST(SessionStore, ReadStoreLineKeepsOverlongLinesWhole) {
  vt::TempRoot root;
  std::string at(746, 'a'), over(747, 'b'), huge(5000, 'c');
  root.Write("/tmp/lines", at + "\n" + over + "\n" + huge + "\nlast");
  FILE* f = fopen(root.Path("/tmp/lines").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string line;
  // Starts as true so that the first line, which is within the limit, proves that the call resets
  // it.
  bool overlong = true;
  struct Want {
    size_t len;
    // An overlong line is cut to 747 characters, one past the limit, but consumed to its newline:
    // the 5000 characters count as one line, and the next call returns "last", which needs no
    // newline.
    bool overlong;
  } wants[] = {{746, false}, {747, true}, {747, true}, {4, false}};
  for (const Want& w : wants) {
    ASSERT_TRUE(velk::ReadStoreLine(f, &line, &overlong));
    EXPECT_EQ(overlong, w.overlong);
    EXPECT_EQ(line.size(), w.len);
  }
  EXPECT_FALSE(velk::ReadStoreLine(f, &line, &overlong));
  fclose(f);
}

TEST(SessionStore, GetSessPath) {
  vt::TempRoot root;
  StoreContext s(root);
  char buf[512];
  // Success is 0 and failure -1 here, unlike the record calls, which return 1 and 0. A short
  // buffer is no failure: six bytes receive five characters and the terminator.
  ASSERT_EQ(VelkCgiGetSessPath(&s.ctx, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), root.Path(kStore));
  char small[6];
  ASSERT_EQ(VelkCgiGetSessPath(&s.ctx, small, sizeof small), 0);
  EXPECT_EQ(std::string(small), root.Path(kStore).substr(0, 5));
  EXPECT_EQ(VelkCgiGetSessPath(&s.ctx, buf, 0), -1);
  EXPECT_EQ(VelkCgiGetSessPath(&s.ctx, nullptr, 8), -1);
  EXPECT_EQ(VelkCgiGetSessPath(nullptr, buf, 8), -1);
}

// The caller frees the list. It is read after the strings passed in are gone, so this relies on
// the push copying them.
VLIBC_SZLIST* Lines(std::initializer_list<std::string> items) {
  VLIBC_SZLIST* l = VLIBCSzListAlloc(4);
  for (const std::string& s : items) VLIBCSzListPush(&l, s.c_str());
  return l;
}

TEST(SessionStore, RewriteReplacesTheStoreOwnerOnly) {
  vt::TempRoot root;
  StoreContext s(root);
  root.Write(kStore, Line("S1", "alice") + Line("S2", "bob"), 0666);
  // The context setup leaves the file-creation mask at 0.
  vt::ChildResult r = vt::RunChild({}, [&] {
    // With no mask to remove bits, and an old store of mode 0666, the 0600 found below can come
    // only from the rewrite itself.
    umask(0);
    VLIBC_SZLIST* l = Lines({Line("S2", "bob")});
    int ret = VelkCgiUpdateSessionFile(&s.ctx, l);
    VLIBCSzListFree(l);
    return ret;
  });
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 1) << r.LogText();
  EXPECT_EQ(root.Read(kStore), Line("S2", "bob"));
  struct stat st;
  ASSERT_EQ(stat(root.Path(kStore).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(root.Exists(std::string(kStore) + ".tmp"));

  // The list is the whole new content, not a change to the old: an empty one leaves an empty store
  // and succeeds, while a null one is refused.
  VLIBC_SZLIST* empty = Lines({});
  EXPECT_EQ(VelkCgiUpdateSessionFile(&s.ctx, empty), 1);
  VLIBCSzListFree(empty);
  EXPECT_TRUE(root.Exists(kStore));
  EXPECT_EQ(root.Read(kStore), "");
  EXPECT_EQ(VelkCgiUpdateSessionFile(&s.ctx, nullptr), 0);
}

TEST(SessionStore, FailedRenameReportsFailureAndKeepsTheOldStore) {
  vt::TempRoot root;
  StoreContext s(root);
  // A non-empty directory in the store's place: rename cannot replace it.
  root.Write(std::string(kStore) + "/keep", "old");
  root.ClearLog();
  VLIBC_SZLIST* l = Lines({Line("S2", "bob")});
  EXPECT_EQ(VelkCgiUpdateSessionFile(&s.ctx, l), 0);
  VLIBCSzListFree(l);
  EXPECT_EQ(root.Read(std::string(kStore) + "/keep"), "old");
  bool logged = false;
  for (const std::string& line : root.Log())
    logged |= line.find("login:") == 0 && line.find("VLIBCSysRename fail[") != std::string::npos;
  EXPECT_TRUE(logged) << testing::PrintToString(root.Log());
  EXPECT_FALSE(root.Exists(std::string(kStore) + ".tmp"));
}

TEST(SessionStore, FailedWriteKeepsTheOldStoreWhole) {
  vt::TempRoot root;
  StoreContext s(root);
  std::string old = Line("S1", "alice") + Line("S2", "bob");
  root.Write(kStore, old, 0600);
  vt::ChildResult r = vt::RunChild({}, [&] {
    // By default this signal ends the process when the limit is passed; ignored, it lets the write
    // fail with an error that the code can handle. Each line here is 66 bytes, so even the first
    // does not fit in 64.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64, 64};  // the new content is larger: the write fails
    setrlimit(RLIMIT_FSIZE, &lim);
    VLIBC_SZLIST* l = Lines({Line("S1", "alice"), Line("S3", "carol")});
    int ret = VelkCgiUpdateSessionFile(&s.ctx, l);
    VLIBCSzListFree(l);
    return ret;
  });
  ASSERT_TRUE(r.returned) << r.err;
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(r.Logged("file write error")) << r.LogText();
  EXPECT_EQ(root.Read(kStore), old);
}

TEST(SessionStore, RewriteNeverWritesThroughAPlantedTemporaryFile) {
  vt::TempRoot root;
  StoreContext s(root);
  root.Write("/etc/victim", "precious\n", 0644);
  // The link sits where the rewrite puts its temporary file. Opening it and following the link
  // would overwrite the victim, yet the rewrite must still succeed.
  ASSERT_EQ(symlink(root.Path("/etc/victim").c_str(), s.ctx.szTmpFile), 0);
  VLIBC_SZLIST* l = Lines({Line("S2", "bob")});
  EXPECT_EQ(VelkCgiUpdateSessionFile(&s.ctx, l), 1);
  VLIBCSzListFree(l);
  EXPECT_EQ(root.Read("/etc/victim"), "precious\n");
  EXPECT_EQ(root.Read(kStore), Line("S2", "bob"));
}

TEST(SessionStore, OpenTrustedRefusesLinksFifosAndOthersFiles) {
  vt::TempRoot root;
  root.Write("/tmp/mine", "ok");
  root.Write("/etc/target", "x");
  ASSERT_EQ(symlink(root.Path("/etc/target").c_str(), root.Path("/tmp/link").c_str()), 0);
  // A plain read-only open of a FIFO waits for a writer, so a blocking open would hang the test
  // here.
  ASSERT_EQ(mkfifo(root.Path("/tmp/fifo").c_str(), 0600), 0);
  root.Write("/tmp/theirs", "x");
  // Giving a file to another user takes root rights, so the test needs them.
  ASSERT_EQ(chown(root.Path("/tmp/theirs").c_str(), geteuid() + 1, getegid()), 0);
  root.Mkdir("/tmp/dir");
  int fd = velk::OpenTrusted(root.Path("/tmp/mine").c_str());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  for (const char* p : {"/tmp/link", "/tmp/fifo", "/tmp/theirs", "/tmp/dir", "/tmp/absent"}) {
    // Cleared so that a value left by an earlier call cannot pass the check. Refused files report
    // ENOENT just as the absent one does, so callers cannot tell them apart.
    errno = 0;
    EXPECT_EQ(velk::OpenTrusted(root.Path(p).c_str()), -1) << p;
    EXPECT_EQ(errno, ENOENT) << p;
  }
}

}  // namespace
