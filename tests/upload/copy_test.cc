// The copies to disk: exact file contents, reads split anywhere, window
// refills.
#include <dirent.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "upload_support.h"

namespace {

using ut::Closing;
using ut::DirEntries;
using ut::Field;
using ut::FileHead;
using ut::FilePart;
using ut::kLine;

// Compared by value with Expect::content, and kept apart from the empty string because an upload
// of an empty file must leave a file of zero bytes, not no file.
constexpr const char* kNone = "<no file>";

// The three values are checked against what the child prints. For "all" the rows repeat one number
// as ret and code, while a failed single-file copy returns -1 and gives its reason in code.
struct Expect {
  int ret;
  int code;
  std::string content;  // kNone: the target must not exist
};

// One body with the outcome for each of the three copies, since they may answer the same fault
// differently: without a delimiter, "file" and "notrunc" give -1 with code -5, "all" gives -9 for
// both.
struct BodyRow {
  const char* what;
  std::string body;
  long lengthDelta;  // CONTENT_LENGTH minus the bytes sent
  Expect file, notrunc, all;
};

// Builds the table anew on each call. The row with a bare line feed pins a rule: a lone LF before
// the boundary line belongs to the delimiter, so "abc\n" must be stored as "abc".
std::vector<BodyRow> Rows() {
  // Two false starts of the delimiter: 8 characters of the boundary line after a bare LF, then 18
  // after a CR LF, each broken off by other bytes. The last CR stands right before the delimiter's
  // own CR LF, so a copy must keep the first CR and drop the second.
  const std::string tricky = "ab\n" + kLine.substr(0, 8) + "cd\r\n" + kLine.substr(0, 18) + "\r";
  return {
      {"10-byte file, standard trailer",
       FilePart("f", "a", "0123456789") + Closing(),
       0,
       {1, 1, "0123456789"},
       {1, 1, "0123456789"},
       {1, 1, "0123456789"}},
      {"line feed + start of the boundary in the data",
       Field("x", "1") + FilePart("f", "a", tricky) + Closing(),
       0,
       {1, 1, tricky},
       {1, 1, tricky},
       {1, 1, tricky}},
      {"data ends in a bare line feed",
       FileHead("f", "a") + "abc\n" + Closing(),
       0,
       {1, 1, "abc"},
       {1, 1, "abc"},
       {1, 1, "abc"}},
      {"empty file data",
       FilePart("f", "a", "") + Closing(),
       0,
       {1, 1, ""},
       {1, 1, ""},
       {1, 1, ""}},
      {"no delimiter",
       FileHead("f", "a") + "abcdef",
       0,
       {-1, -5, kNone},
       {-1, -5, kNone},
       {-9, -9, kNone}},
      {"shorter than CONTENT_LENGTH",
       FilePart("f", "a", "0123456789") + Closing(),
       10,
       // The whole-body upload removes the files it stored when it fails.
       {-1, -5, kNone},
       {-1, -5, kNone},
       {-5, -5, kNone}},
      {"longer than CONTENT_LENGTH",
       FilePart("f", "a", "0123456789") + Closing(),
       -4,
       {-1, -5, kNone},
       {-1, -5, kNone},
       {-5, -5, kNone}},
      {"file part not last",
       FilePart("f", "a", "DATA\r\n") + Field("after", "v") + Closing(),
       0,
       {1, 1, "DATA\r\n"},
       {1, 1, "DATA\r\n"},
       {1, 1, "DATA\r\n"}},
  };
}

TEST(UploadCopy, ExactContentsForTableOfBodies) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  for (const BodyRow& row : Rows()) {
    for (const char* copy : {"file", "notrunc", "all"}) {
      const Expect& want = std::string(copy) == "file"      ? row.file
                           : std::string(copy) == "notrunc" ? row.notrunc
                                                            : row.all;
      const std::string target = dir + "/target";
      auto env = ut::UploadEnv(row.body);
      // Entry 2 is the announced length. With a delta of 10 the input ends ten bytes early; with
      // -4 four more bytes are sent than announced.
      env[2].second = std::to_string(static_cast<long>(row.body.size()) + row.lengthDelta);
      vt::ChildOptions o;
      o.env = env;
      o.stdin_pieces = {row.body};
      auto r = vt::RunChild(o, [&] {
        // "all" is given the directory and picks the file name itself; the other two are given the
        // full path of the file.
        ut::Outcome u = ut::ChildUpload(copy, std::string(copy) == "all" ? dir : target);
        printf("%d %d %s", u.ret, u.code, u.stored.c_str());
        return 0;
      });
      // The zeros matter: if the child prints nothing, sscanf sets nothing, and 0 matches no row.
      // An empty path likewise leaves stored empty. The width 4095 keeps one byte for the
      // terminator.
      int ret = 0, code = 0;
      char stored[4096] = {0};
      sscanf(r.out.c_str(), "%d %d %4095s", &ret, &code, stored);
      const std::string where = std::string(row.what) + " / " + copy + "\n" + r.LogText();
      EXPECT_EQ(ret, want.ret) << where;
      EXPECT_EQ(code, want.code) << where;
      // The whole directory must be empty, not just the target missing, so a temporary file left
      // behind by a failed copy is noticed too.
      if (want.content == kNone) {
        EXPECT_TRUE(DirEntries(dir).empty()) << where;
      } else {
        const std::string path = std::string(copy) == "all" ? stored : target;
        EXPECT_EQ(vt::ReadFile(path), want.content) << where;
        if (std::string(copy) != "all") {
          EXPECT_EQ(std::string(stored), target) << where;
        }
      }
      // The directory is shared by all rounds. A file left here would break the next check for an
      // empty directory, or pass for the result of the next copy.
      for (const auto& e : DirEntries(dir)) unlink((dir + "/" + e).c_str());
    }
  }
}

// Every split of the body into two reads, and every byte a read of its
// own, must give the same file: carriage return and line feed split, the
// delimiter split, the closing line split.
TEST(UploadCopy, SameFileWhereverTheReadsSplit) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const ut::QuickDir quick(root.Path("/tmp/up"));
  const std::string dir = quick.path();
  // A CR LF, a start of the boundary line, and a CR that ends a read with
  // no line feed near it (the CR LF of the delimiter may follow).
  const std::string data = "x\r\n" + kLine.substr(0, 5) + "\ry" + std::string(25, 'z') + "\r";
  const std::string body =
      Field("a", "1") + FilePart("f", "n", data) + Field("z", "multi") + Closing();
  const std::string lastBody = FilePart("f", "n", data) + Closing();  // for the truncating copy
  for (const char* copy : {"file", "notrunc", "all"}) {
    const std::string& b = std::string(copy) == "file" ? lastBody : body;
    vt::ChildOptions o;
    // The announced length depends on the body and not on how it is cut, so one environment serves
    // every split run in this child.
    o.env = ut::UploadEnv(b);
    // One child does as many uploads as the body has bytes: a body of 300 bytes gives 299 splits
    // in two and one into single bytes. Hence the long limit.
    o.timeout_ms = 120000;
    auto r = vt::RunChild(o, [&] {
      // Only failures are collected and printed, so empty output means success. A child that died
      // early would print nothing either, which is why the parent checks r.returned as well.
      std::string fails;
      const std::string target = dir + "/t";
      std::vector<std::vector<std::string>> splits;
      // The cuts run from 1 to size - 1, so neither of the two pieces is empty.
      for (size_t p = 1; p < b.size(); ++p) splits.push_back(ut::Split(b, {p}));
      std::vector<size_t> every;
      for (size_t p = 1; p < b.size(); ++p) every.push_back(p);
      splits.push_back(ut::Split(b, every));
      for (const auto& pieces : splits) {
        ut::Outcome u;
        {
          // The feeder lives only for this one upload; the inner block ends it before the stored
          // file is read and the next feeder is made.
          ut::PieceFeeder feed(pieces);
          u = ut::ChildUpload(copy, std::string(copy) == "all" ? dir : target);
        }
        std::string got = vt::ReadFile(std::string(copy) == "all" ? u.stored : target);
        // The piece count in the message tells the cut after byte 1 (2 pieces) from the run with
        // single bytes, as both begin with a piece of one byte.
        if (u.ret != 1 || got != data)
          fails += "split after " + std::to_string(pieces[0].size()) + " bytes (" +
                   std::to_string(pieces.size()) + " pieces): " + u.Text() + "\n";
        // Without this a later split that stored nothing could be compared with the good file of
        // an earlier one.
        unlink(std::string(copy) == "all" ? u.stored.c_str() : target.c_str());
      }
      printf("%s", fails.c_str());
      return 0;
    });
    EXPECT_TRUE(r.returned) << copy << r.LogText();
    EXPECT_EQ(r.out, "") << copy;
  }
}

// Through the pipe of the child runner with small delays: reads that end
// around the delimiter.
TEST(UploadCopy, PiecesThroughRunnerPipe) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string data = "line\r\n\r\nend\r";
  const std::string body = FilePart("f", "n", data) + Field("k", "v") + Closing();
  // Offset of the first byte after the data, which itself ends in CR. A cut here parts that CR
  // from the delimiter's CR; one byte later the cut falls between the delimiter's CR and LF, and
  // at +5 it is three bytes into the boundary line.
  const size_t dataEnd = FileHead("f", "n").size() + data.size();
  for (size_t cut : {dataEnd - 1, dataEnd, dataEnd + 1, dataEnd + 2, dataEnd + 5}) {
    vt::ChildOptions o;
    o.env = ut::UploadEnv(body);
    o.stdin_pieces = ut::Split(body, {cut});
    o.piece_delay_ms = 5;
    const std::string target = root.Path("/tmp/up/t");
    auto r = vt::RunChild(o, [&] { return ut::ChildUpload("notrunc", target).ret; });
    EXPECT_EQ(r.ret, 1) << "cut " << cut << r.LogText();
    EXPECT_EQ(vt::ReadFile(target), data) << "cut " << cut;
  }
}

// Large data with line feeds, carriage returns and near-delimiters
// everywhere, in reads of awkward sizes so the window is refilled with a
// candidate delimiter at its end.
TEST(UploadCopy, WindowRefillsKeepEveryByte) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  // The fixed seed, used with plain remainders and no library distribution, gives the same data on
  // every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string data;
  while (data.size() < 300000) {
    switch (rng() % 5) {
      case 0:
        data += "\r\n";
        break;
      // A start of the delimiter, never the whole of it.
      case 1:
        // The length runs from 1 to kLine.size() - 1, and the "#" keeps whatever is appended next
        // from completing the line. A CR added just before turns the LF into a full CR LF, so both
        // forms occur.
        data += "\n" + kLine.substr(0, 1 + rng() % (kLine.size() - 1)) + "#";
        break;
      case 2:
        data += "\r";
        break;
      default:
        data += static_cast<char>(rng() % 256);
        break;
    }
  }
  const std::string body =
      Field("a", "1") + FilePart("f", "big.bin", data) + Field("z", "2") + Closing();
  const std::string lastBody = FilePart("f", "big.bin", data) + Closing();
  for (const char* copy : {"file", "notrunc", "all"}) {
    const std::string& b = std::string(copy) == "file" ? lastBody : body;
    vt::ChildOptions o;
    o.env = ut::UploadEnv(b);
    auto r = vt::RunChild(o, [&] {
      std::string fails;
      const std::string target = dir + "/t";
      // Counted back from the end of the body: the place where the part after the file begins.
      // What follows the file differs by copy, so the length taken off does too.
      const size_t dataEnd =
          b.size() - (std::string(copy) == "file" ? Closing().size()
                                                  : Field("z", "2").size() + Closing().size());
      std::vector<std::vector<size_t>> cutSets;
      // Each set is a single cut, from the start of the following part to 23 bytes before it, so
      // the first read ends at a different point around the end of the data each time.
      for (size_t k = 0; k < 24; ++k) cutSets.push_back({dataEnd - k});  // delimiter at the end
      std::vector<size_t> sizes;
      for (size_t at = 0; at < b.size(); at += 1 + rng() % 70000) sizes.push_back(at);
      cutSets.push_back(sizes);
      std::vector<size_t> windowEdges;
      // Gives 65533, 131068, 196603 and so on, which lie 3, 4 and 5 bytes short of a multiple of
      // 65536: the distance grows by one each time.
      for (size_t at = 65536 - 3; at < b.size(); at += 65535) windowEdges.push_back(at);
      cutSets.push_back(windowEdges);
      for (const auto& cuts : cutSets) {
        ut::Outcome u;
        {
          ut::PieceFeeder feed(ut::Split(b, cuts));
          u = ut::ChildUpload(copy, std::string(copy) == "all" ? dir : target);
        }
        const std::string path = std::string(copy) == "all" ? u.stored : target;
        // The first cut in the message names the set: 0 for the random sizes, 65533 for the window
        // edges, a place near the end of the body for the single cuts.
        if (u.ret != 1 || vt::ReadFile(path) != data)
          fails += "cuts from " + std::to_string(cuts.front()) + ": " + u.Text() + "\n";
        unlink(path.c_str());
      }
      printf("%s", fails.c_str());
      return 0;
    });
    EXPECT_TRUE(r.returned) << copy << r.LogText();
    EXPECT_EQ(r.out, "") << copy;
  }
}

TEST(UploadCopy, ToDirNamesAndPublishesTheTemporaryFile) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  const std::string body = FilePart("f", "C:\\docs\\a.txt", "hello") + Closing();
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.stdin_pieces = {body};
  auto r = vt::RunChild(o, [&] {
    char a[4096], b[4096];
    UploadStatus st = {};
    UploadMakeTempPath(dir.c_str(), &st, a, sizeof a);
    UploadMakeTempPath(dir.c_str(), &st, b, sizeof b);
    ut::Outcome u = ut::ChildUpload("todir", dir);
    // One value to a line, in the order the parent reads them back. The process id must be the
    // child's, since the names are made there; the closing text serves only the failure message.
    printf("%d\n%s\n%s\n%s\n%s\n", static_cast<int>(getpid()), a, b, u.stored.c_str(),
           u.Text().c_str());
    return 0;
  });
  std::istringstream in(r.out);
  std::string pid, a, b, stored;
  std::getline(in, pid);
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, stored);
  // Names nobody can foresee (no process id, no counter), each its own;
  // a name is only handed out: the file comes with the copy.
  auto wellMade = [&](const std::string& p) {
    // A good name is the directory, "/upload_tmp." and exactly 16 lowercase hexadecimal digits;
    // the search for other characters starts after the fixed head.
    const std::string head = dir + "/upload_tmp.";
    return p.size() == head.size() + 16 && p.rfind(head, 0) == 0 &&
           p.find_first_not_of("0123456789abcdef", head.size()) == std::string::npos;
  };
  for (const std::string* p : {&a, &b, &stored}) {
    EXPECT_TRUE(wellMade(*p)) << *p;
    EXPECT_EQ(p->find(pid), std::string::npos) << *p;
  }
  EXPECT_NE(a, b);
  EXPECT_NE(b, stored);
  // The stored file must be the only entry, which also proves that asking for the names a and b
  // created no files.
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{stored.substr(dir.size() + 1)})
      << r.out << r.LogText();
  EXPECT_EQ(vt::ReadFile(stored), "hello");
  struct stat st;
  // Stops the test here on failure, because st would hold no mode to check.
  ASSERT_EQ(stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // data, never a program
}

TEST(UploadCopy, DataInOneCall) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string dir = root.Path("/tmp/up");
  struct Row {
    std::string body;
    int result;
  };
  // A form without a file still counts as success. A sole file part that has data but no client
  // file name is refused with -8.
  const Row rows[] = {
      {Field("a", "1") + FilePart("f", "x", "abc") + Closing(), 1},
      {Field("a", "1") + Closing(), 1},
      {FilePart("f", "", "abc") + Closing(), -8},
  };
  for (const Row& row : rows) {
    vt::ChildOptions o;
    o.env = ut::UploadEnv(row.body);
    o.stdin_pieces = {row.body};
    auto r = vt::RunChild(o, [&] {
      CgiContext ctx = {};
      return VelkCgiLoadUploadData(&ctx, dir.c_str(), nullptr);
    });
    EXPECT_EQ(r.ret, row.result) << row.body;
  }
  // These calls run in the test process itself, with no request set up here: an empty directory or
  // a null context must give 0, distinct from both success and the negative codes.
  CgiContext ctx = {};
  EXPECT_EQ(VelkCgiLoadUploadData(&ctx, "", nullptr), 0);
  EXPECT_EQ(VelkCgiLoadUploadData(nullptr, dir.c_str(), nullptr), 0);
}

}  // namespace
