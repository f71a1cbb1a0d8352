// Hostile contents of the session store and of /tmp: what a value planted
// in a record, a malformed identifier or a local user's file in /tmp must
// not achieve.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "auth/auth_fixture.h"

namespace {

using authfx::Call;
using authfx::Store;

constexpr long kMin = 60;

Call Request(const std::string& sid, int flags = 3) {
  Call c;
  c.sid = sid;
  c.flags = flags;
  return c;
}

// A record line longer than a record may be, whose "extra" value carries a
// second record for the administrator right where a 748-byte reader would
// start its next line.
std::string OverlongWithPlantedRecord(const std::string& planted_id) {
  auto keys = Store::Session("alice7", "alice");
  std::string head = authfx::RecordLine(keys);
  head.pop_back();  // "}"
  head += ", \"extra\": \"";
  // Single quotes need no escape inside a JSON string, and a lenient parser
  // takes them for quotes and ignores the text after the object.
  std::string planted =
      "{ 'host': '10.0.0.1', 'name': 'admin', 'id': '" + planted_id + "', 'pos': '1' }";
  std::string pad(747 - head.size(), 'x');
  return head + pad + planted + "\" }";
}

TEST(AuthHostile, PlantedRecordsNeverAuthorize) {
  struct Row {
    const char* what;
    std::string line;
    std::string sid;
  };
  const Row rows[] = {
      {"overlong line", OverlongWithPlantedRecord("planted7"), "planted7"},
      {"single quotes", "{ 'host': '10.0.0.1', 'name': 'admin', 'id': 'quoted7', 'pos': '1' }",
       "quoted7"},
      {"trailing text",
       "{ \"host\": \"10.0.0.1\", \"name\": \"admin\", \"id\": \"trail7\", \"pos\": \"1\" } x",
       "trail7"},
      {"second object",
       "{ \"host\": \"10.0.0.1\", \"name\": \"admin\", \"id\": \"two7\", \"pos\": \"1\" }"
       "{ \"extra\": \"1\" }",
       "two7"},
      // the identifier only as another key's value
      {"id in a value",
       authfx::RecordLine({{"host", "10.0.0.1"},
                           {"name", "admin"},
                           {"id", "real7"},
                           {"pos", "1"},
                           {"extra", "val7"}}),
       "val7"},
  };
  for (const Row& r : rows) {
    for (long swept_ago : {0L, 2 * kMin}) {
      Store s;
      s.Add(Store::Session("alice7", "alice"), kMin);
      s.AddLine(r.line);
      s.Touch(r.sid, kMin);
      s.Touch("real7", kMin);
      s.MarkSwept(swept_ago);
      auto res = authfx::Authorize(Request(r.sid));
      EXPECT_EQ(-2, res.ret) << r.what << " swept_ago=" << swept_ago;
      EXPECT_NE("admin", authfx::Printed(res, "user")) << r.what;
      if (swept_ago > 0) {
        // the sweep drops the whole garbled line, not a piece of it
        EXPECT_EQ(r.what == std::string("id in a value"),
                  s.Text().find(r.line) != std::string::npos)
            << r.what << "\n"
            << s.Text();
        EXPECT_EQ(std::string::npos, s.Text().find("'host'")) << r.what;
        EXPECT_TRUE(s.HasLineWithId("alice7")) << r.what;
      }
    }
  }
}

TEST(AuthHostile, TheExactIdentifierMatches) {
  Store s;
  s.Add(Store::Session("abcd8", "admin"), kMin);
  s.Add(Store::Session("abc8", "alice"), kMin);
  auto res = authfx::Authorize(Request("abc8"));
  EXPECT_EQ(1, res.ret);
  EXPECT_EQ("alice", authfx::Printed(res, "user"));
  EXPECT_EQ(-2, authfx::Authorize(Request("abc")).ret);
  EXPECT_EQ(-2, authfx::Authorize(Request("bcd8")).ret);
}

// Two lines with one identifier (a store someone wrote by hand, or restored
// badly): the first is the session. A later one must not take it over, also
// not while the request sweeps and so reads every line.
TEST(AuthHostile, OnlyTheFirstLineOfAnIdentifierIsTheSession) {
  for (long swept_ago : {0L, 2 * kMin}) {
    Store s;
    s.Add(Store::Session("dup8", "alice"), kMin);
    auto admin = Store::Session("dup8", "admin");
    admin["velktoken"] = "AdminTok";
    s.AddLine(authfx::RecordLine(admin));
    s.MarkSwept(swept_ago);
    auto res = authfx::Authorize(Request("dup8"));
    EXPECT_EQ(1, res.ret) << "swept_ago=" << swept_ago;
    EXPECT_EQ("alice", authfx::Printed(res, "user")) << "swept_ago=" << swept_ago;
    EXPECT_EQ("--------", authfx::Printed(res, "o2")) << "swept_ago=" << swept_ago;
  }
}

// Nor does a later line of the identifier take the session's access-time
// file with it: one that has expired by its own "duration" goes alone in a
// sweep, and the session it duplicates keeps its line and its file.
TEST(AuthHostile, ALaterLineOfAnIdentifierLeavesTheSessionWhole) {
  Store s;
  const auto first = Store::Session("dup9", "alice");
  s.Add(first, kMin);
  auto later = Store::Session("dup9", "alice");
  later["duration"] = "-5";
  const std::string laterLine = authfx::RecordLine(later);
  s.AddLine(laterLine);
  s.MarkSwept(2 * kMin);
  auto res = authfx::Authorize(Request("dup9"));
  EXPECT_EQ(1, res.ret) << res.out;
  EXPECT_NE(0, Store::Atime(s.AccessPath("dup9")));
  EXPECT_TRUE(s.HasLineWithId("dup9"));
  EXPECT_EQ(std::string::npos, s.Text().find(laterLine));
}

// A link whose query names an administrator's session ("?id=...") must not
// become the session of a browser without the cookie, even after the program
// looked the name up with the combined lookup.
TEST(AuthHostile, AQueryIdIsNeverTheSession) {
  Store s;
  s.Add(Store::Session("adm1n9", "admin"), kMin);
  for (const char* method : {"POST", "PUT", "GET"}) {
    vt::ChildOptions o;
    o.env = {{"REQUEST_METHOD", method},
             {"QUERY_STRING", "id=adm1n9"},
             {"CONTENT_LENGTH", "0"},
             {"REMOTE_ADDR", authfx::kClient}};
    auto r = vt::RunChild(o, [] {
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 100;
      VelkCgiLoadInCookies(&ctx);
      const char* v = VelkCgiGetRequestParam(&ctx, "id", nullptr);
      printf("lookup=%s cookie=%s\n", v != nullptr ? v : "(null)",
             VelkCgiGetInCookies(&ctx, "id", "(none)"));
      AuthRequest req{3, 0};
      char user[64] = "";
      int rc = VelkCgiIsAuthorized(&ctx, user, sizeof user, &req, 0);
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_LT(r.ret, 1) << method << ": " << r.out;
    EXPECT_NE(r.out.find("cookie=(none)"), std::string::npos) << method << ": " << r.out;
  }
  // The same session through its cookie is authorized: the record is good.
  EXPECT_EQ(2, authfx::Authorize(Request("adm1n9")).ret);
}

TEST(AuthHostile, LinesLongerThanAReadBlockAreOneGarbledLine) {
  for (size_t pad : {800UL, 65530UL, 65536UL, 200000UL}) {
    Store s;
    auto big = Store::Session("big11", "admin");
    big["extra"] = std::string(pad, 'x');
    s.AddLine(authfx::RecordLine(big));
    s.Touch("big11", kMin);
    s.Add(Store::Session("after11", "alice"), kMin);
    EXPECT_EQ(-2, authfx::Authorize(Request("big11")).ret) << pad;
    EXPECT_EQ(1, authfx::Authorize(Request("after11")).ret) << pad;
    s.MarkSwept(2 * kMin);
    EXPECT_EQ(1, authfx::Authorize(Request("after11")).ret) << pad;
    EXPECT_FALSE(s.HasLineWithId("big11")) << pad;
    EXPECT_TRUE(s.HasLineWithId("after11")) << pad;
  }
}

TEST(AuthHostile, IdentifiersNeverBecomePaths) {
  // Files outside the access-time directory that a path built from a bad
  // identifier would reach.
  struct Row {
    std::string id;
  };
  const Row rows[] = {{"../victim9"}, {"..%2Fvictim9"}, {std::string(120, 'v')}};
  for (const Row& r : rows) {
    Store s;
    s.root().Write("/usr/velk/etc/private/session/victim9", "keep");
    s.Add(Store::Session(std::string(99, 'v'), "bob"), kMin);
    s.Add(Store::Session("alice9", "alice"), kMin);
    s.AddLine(authfx::RecordLine(Store::Session(r.id, "admin")));
    s.MarkSwept(2 * kMin);
    auto res = authfx::Authorize(Request(r.id));
    EXPECT_EQ(-2, res.ret) << r.id;
    EXPECT_TRUE(s.root().Exists("/usr/velk/etc/private/session/victim9")) << r.id;
    // a long identifier is not cut to another session's
    EXPECT_TRUE(s.root().Exists("/usr/velk/etc/private/session/current.users.access.time/" +
                                std::string(99, 'v')))
        << r.id;
    EXPECT_FALSE(s.HasLineWithId(r.id)) << r.id << ": dropped as garbage";
    EXPECT_TRUE(s.HasLineWithId("alice9"));
  }
}

TEST(AuthHostile, ForeignSweepMarker) {
  enum Kind { kLink, kFifo, kOtherOwner, kDirectory };
  for (Kind k : {kLink, kFifo, kOtherOwner, kDirectory}) {
    Store s;
    s.Add(Store::Session("alice10", "alice"), kMin);
    s.AddLine("garbage");
    std::string marker = s.Path(authfx::kMarker);
    std::string target = s.Path("/etc/created-through-link");
    unlink(marker.c_str());
    switch (k) {
      case kLink:
        ASSERT_EQ(0, symlink(target.c_str(), marker.c_str()));
        break;
      case kFifo:
        ASSERT_EQ(0, mkfifo(marker.c_str(), 0666));
        break;
      case kOtherOwner:
        s.root().Write(authfx::kMarker, "");
        Store::SetAtime(marker, time(nullptr));
        ASSERT_EQ(0, chown(marker.c_str(), 65534, 65534));
        break;
      case kDirectory:
        ASSERT_EQ(0, mkdir(marker.c_str(), 0777));
        break;
    }
    auto res = authfx::Authorize(Request("alice10", 2));
    ASSERT_TRUE(res.returned) << "kind " << k << " timed out";
    EXPECT_EQ(1, res.ret) << "kind " << k;
    EXPECT_FALSE(s.root().Exists("/etc/created-through-link")) << "kind " << k;
    if (k == kDirectory) {
      // No marker can be made: no request sweeps (else every one would),
      // and that is said once, not by every request.
      EXPECT_NE(std::string::npos, s.Text().find("garbage"));
      EXPECT_TRUE(res.Logged("cannot be made")) << res.LogText();
      auto again = authfx::Authorize(Request("alice10", 2));
      EXPECT_EQ(1, again.ret);
      EXPECT_FALSE(again.Logged("cannot be made")) << again.LogText();
      EXPECT_NE(std::string::npos, s.Text().find("garbage"));
    } else {
      // not our marker: the request swept and made its own
      EXPECT_EQ(std::string::npos, s.Text().find("garbage")) << "kind " << k;
      struct stat st;
      ASSERT_EQ(0, lstat(marker.c_str(), &st)) << "kind " << k;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "kind " << k;
      EXPECT_EQ(geteuid(), st.st_uid) << "kind " << k;
      EXPECT_EQ(0600u, st.st_mode & 0777) << "kind " << k;
    }
  }
}

// A record whose identifier, name or address holds a NUL (or falls outside
// its alphabet) reads as its prefix once decoded to a C string: it must be
// one garbled line, never the prefix's session.
TEST(AuthHostile, RecordsWithANulOrForeignCharacterAreGarbled) {
  struct Row {
    const char* what;
    authfx::Keys keys;
    std::string cookie;
  };
  auto alice = [](const std::string& id) {
    auto k = Store::Session(id, "alice");
    k["app"] = "abc";  // the cookie's identifier, quoted, in the line
    return k;
  };
  auto nulName = Store::Session("nulname2", "alice\\u0000x");
  auto ctlName = Store::Session("ctlname2", "ali\\u0001ce");
  auto nulHost = Store::Session("nulhost2", "alice", "10.0.0.1\\u0000x");
  auto badHost = Store::Session("badhost2", "alice", "10.0.0.1 ");
  const Row rows[] = {
      {"id with a NUL", alice("abc\\u0000x"), "abc"},
      {"name with a NUL", nulName, "nulname2"},
      {"name with a control character", ctlName, "ctlname2"},
      {"address with a NUL", nulHost, "nulhost2"},
      {"address with a space", badHost, "badhost2"},
  };
  for (const Row& r : rows) {
    for (long swept_ago : {0L, 2 * kMin}) {
      Store s;
      std::string garbled = authfx::RecordLine(r.keys);
      s.AddLine(garbled);
      s.Touch(r.cookie, kMin);
      // The administrator's session "abc": the cookie of the first row.
      s.Add(Store::Session("abc", "admin"), kMin);
      s.MarkSwept(swept_ago);
      auto res = authfx::Authorize(Request(r.cookie));
      std::string row = std::string(r.what) + " swept_ago=" + std::to_string(swept_ago);
      EXPECT_NE("alice", authfx::Printed(res, "user")) << row;
      if (r.cookie == "abc") {
        EXPECT_EQ(2, res.ret) << row;
        EXPECT_EQ("admin", authfx::Printed(res, "user")) << row;
      } else {
        EXPECT_EQ(-2, res.ret) << row;
      }
      // the sweep drops the garbled line whole and keeps the sound one
      if (swept_ago > 0) {
        EXPECT_EQ(std::string::npos, s.Text().find(garbled)) << row;
      }
      EXPECT_TRUE(s.HasLineWithId("abc")) << row;
    }
  }
}

// The store's lock file is opened as the library's other lock files are: a
// link planted at its name is not followed (nothing is created at its
// target) and a FIFO there neither blocks the check nor is used.
TEST(AuthHostile, PlantedLockFileIsRefusedWithoutBlocking) {
  struct Row {
    const char* what;
    bool fifo;
  };
  for (const Row& r : {Row{"symbolic link", false}, Row{"FIFO", true}}) {
    Store s;
    s.Add(Store::Session("lock12", "alice"), kMin);
    const std::string lock = s.Path(authfx::kLock);
    const std::string target = s.Path("/etc/lock-target");
    if (r.fifo) {
      ASSERT_EQ(0, mkfifo(lock.c_str(), 0600)) << r.what;
    } else {
      ASSERT_EQ(0, symlink(target.c_str(), lock.c_str())) << r.what;
    }
    Call c = Request("lock12");
    auto res = authfx::Authorize(c);
    ASSERT_TRUE(res.returned) << r.what << " timed out: " << res.timed_out;
    EXPECT_EQ(-2, res.ret) << r.what;
    EXPECT_FALSE(s.root().Exists("/etc/lock-target")) << r.what;
  }
}

// The store and the access-time files are used only as regular files of our
// own: a link at either name (to a forged store, to a file whose times say
// "active") authorizes nothing, and the link's target is left as it was.
TEST(AuthHostile, LinksAtTheStoreOrAnAccessTimeFileAreNotFollowed) {
  for (bool storeLink : {true, false}) {
    Store s;
    const std::string forged = s.Path("/etc/forged");
    if (storeLink) {
      s.root().Write("/etc/forged", authfx::RecordLine(Store::Session("link13", "admin")) + "\n");
      ASSERT_EQ(0, symlink(forged.c_str(), s.Path(authfx::kStore).c_str()));
      s.Touch("link13", kMin);
    } else {
      s.Add(Store::Session("link13", "admin"), kMin);
      s.root().Write("/etc/forged", "");
      Store::SetAtime(forged, time(nullptr) - 3600);
      unlink(s.AccessPath("link13").c_str());
      ASSERT_EQ(0, symlink(forged.c_str(), s.AccessPath("link13").c_str()));
    }
    const time_t before = Store::Atime(forged);
    auto res = authfx::Authorize(Request("link13"));
    EXPECT_EQ(-2, res.ret) << (storeLink ? "store" : "access-time file");
    EXPECT_EQ(before, Store::Atime(forged)) << (storeLink ? "store" : "access-time file");
  }
}

// The session's access-time file is read first for where its line is; only a
// regular file of our own there says the session is active, whatever the
// read of that position found. Planted in its place: a directory, a FIFO,
// another user's file (as root), each fresh and holding a position.
TEST(AuthHostile, OnlyOurOwnRegularAccessTimeFileKeepsASessionActive) {
  enum class Kind { kOurs, kDirectory, kFifo, kOthers };
  const struct {
    const char* what;
    Kind kind;
  } rows[] = {{"our own file", Kind::kOurs},
              {"a directory", Kind::kDirectory},
              {"a FIFO", Kind::kFifo},
              {"another user's file", Kind::kOthers}};
  for (const auto& r : rows) {
    if (r.kind == Kind::kOthers && geteuid() != 0) continue;
    Store s;
    s.Add(Store::Session("hint14", "admin"), kMin);
    s.MarkSwept(0);  // the common request, which reads the position first
    const std::string p = s.AccessPath("hint14");
    int planted = 0;
    if (r.kind != Kind::kOurs) planted = unlink(p.c_str());
    if (r.kind == Kind::kDirectory) planted |= mkdir(p.c_str(), 0700);
    if (r.kind == Kind::kFifo) planted |= mkfifo(p.c_str(), 0600);
    if (r.kind == Kind::kOurs || r.kind == Kind::kOthers) {
      s.root().Write(std::string(authfx::kAccessDir) + "/hint14", "0\n", 0600);
      if (r.kind == Kind::kOthers) planted |= chown(p.c_str(), 65534, 65534);
      Store::SetAtime(p, time(nullptr) - kMin);
    }
    ASSERT_EQ(0, planted) << r.what;
    auto res = authfx::Authorize(Request("hint14"));
    ASSERT_TRUE(res.returned) << r.what;
    if (r.kind == Kind::kOurs) {
      EXPECT_EQ(2, res.ret) << r.what;
    } else {
      EXPECT_EQ(-2, res.ret) << r.what;
    }
  }
}

}  // namespace
