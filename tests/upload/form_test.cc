// The loaders: form fields into request parameters, the file part's header.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "upload_support.h"

namespace {

using ut::Closing;
using ut::Field;
using ut::FileHead;
using ut::FilePart;
using ut::kLine;

// What one child run reported: the loader's result and status code, the strings it filled in, its
// byte counts, the dumped parameters and the log. If the child printed nothing, ret and code stay
// 0, which no test here expects, so a lost child shows up as a mismatch.
struct Loaded {
  int ret = 0;
  int code = 0;
  std::string name, file, boundary, params, rest;
  unsigned long long received = 0, total = 0;
  std::string log;
};

// Reads back the text that LoadParams prints, by position: one line of four numbers, then
// boundary, form name, file name and rest on a line each, and whatever follows is the parameter
// dump. The two must change together, and a line feed inside one of the single-line values would
// shift all that come after it.
Loaded Parse(const vt::ChildResult& r) {
  Loaded l;
  std::istringstream in(r.out);
  std::string head;
  std::getline(in, head);
  sscanf(head.c_str(), "%d %d %llu %llu", &l.ret, &l.code, &l.received, &l.total);
  std::getline(in, l.boundary);
  std::getline(in, l.name);
  std::getline(in, l.file);
  std::getline(in, l.rest);
  std::string line;
  while (std::getline(in, line)) l.params += line + "\n";
  l.log = r.LogText();
  return l;
}

// Runs VelkCgiLoadUploadParams on body; also prints what is left of the
// input (up to 40 bytes, so the position where the loader stopped shows).
Loaded LoadParams(const std::string& body, ut::Env env = {}) {
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  // Extra variables go after the standard ones, so the positions of the entries from UploadEnv do
  // not move.
  for (auto& e : env) o.env.push_back(e);
  o.stdin_pieces = {body};
  return Parse(vt::RunChild(o, [] {
    CgiContext ctx = {};
    UploadStatus st;
    // Zeroed, because all three are printed even when the loader fails before it fills them in.
    char b[256] = {0}, n[256] = {0}, f[491] = {0};
    int ret = VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f);
    // One byte more than the read below asks for, so the text ends in a zero even when all 40
    // bytes arrive.
    char rest[41] = {0};
    ssize_t got = read(0, rest, 40);
    (void)got;
    // Line ends become bars so that the rest fits on the single line Parse reads for it: DATA, CR,
    // LF comes out as DATA||.
    for (char* p = rest; *p; ++p)
      if (*p == '\r' || *p == '\n') *p = '|';
    printf("%d %d %llu %llu\n%s\n%s\n%s\n%s\n%s", ret, st.code,
           static_cast<unsigned long long>(st.received), static_cast<unsigned long long>(st.total),
           b, n, f, rest, ut::ParamDump(ctx.phParam).c_str());
    return 0;
  }));
}

// The body is well formed each time, so the length alone can make the loader fail. Zero, a
// negative number, one of 23 digits that no 64-bit integer holds, plain letters and an absent
// variable all end in the same code, -6.
TEST(UploadContentLength, UnusableLengthsGiveNoLength) {
  vt::TempRoot root;
  const std::string body = FilePart("f", "a.txt", "x") + Closing();
  const char* const lengths[] = {"0", "-5", "99999999999999999999999", "", "abc", nullptr};
  for (const char* len : lengths) {
    vt::ChildOptions o;
    o.env = ut::UploadEnv(body);
    // The third entry of UploadEnv has to be CONTENT_LENGTH. If the order there changes, this loop
    // would alter or remove some other variable.
    if (len == nullptr)
      o.env.erase(o.env.begin() + 2);
    else
      o.env[2].second = len;
    o.stdin_pieces = {body};
    auto r = vt::RunChild(o, [] {
      CgiContext ctx = {};
      UploadStatus st;
      char b[256], n[64], f[491];
      int ret = VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, 256, n, 64, f, 491);
      // The child's result carries the status code; 99 stands for a loader that did not return -1
      // and equals no expected code.
      return ret == -1 ? st.code : 99;
    });
    EXPECT_EQ(r.ret, -6) << "CONTENT_LENGTH " << (len ? len : "(absent)");
  }
}

// Runs in the test process itself, since the function takes its input from CONTENT_TYPE and reads
// no body. An accepted boundary is returned with the two leading hyphens that its lines carry in
// the body.
TEST(UploadGetBoundary, TokenOrQuotedStringOfBoundaryCharacters) {
  // 70 characters is the longest boundary RFC 2046 allows, so the pair tests both sides of the
  // limit.
  const std::string b70(70, 'b'), b71(71, 'b');
  struct Row {
    std::string type;
    int ret;
    std::string text;
  };
  const Row rows[] = {
      {"multipart/form-data; boundary=abc", 0, "--abc"},
      {"multipart/form-data; boundary=\"abc\"", 0, "--abc"},
      {"multipart/form-data; boundary=\"a b:c'd(e)+_,-./=?\"", 0, "--a b:c'd(e)+_,-./=?"},
      {"multipart/form-data; boundary=abc; charset=x", 0, "--abc"},
      {"multipart/form-data; charset=x; BOUNDARY=abc", 0, "--abc"},
      {"multipart/form-data;boundary=abc ", 0, "--abc"},
      {"multipart/form-data; boundary=" + b70, 0, "--" + b70},
      {"multipart/form-data", -1, ""},
      {"multipart/form-data; xboundary=abc", -1, ""},
      {"multipart/form-data; boundary", -1, ""},
      {"multipart/form-data; boundary=", -1, ""},
      {"multipart/form-data; boundary=\"\"", -1, ""},
      {"multipart/form-data; boundary=" + b71, -1, ""},
      {"multipart/form-data; boundary=\"abc \"", -1, ""},
      {"multipart/form-data; boundary=\"abc", -1, ""},
      {"multipart/form-data; boundary=a\"bc", -1, ""},
      {"multipart/form-data; boundary=ab*c", -1, ""},
      {"multipart/form-data; boundary=\"ab\\\"c\"", -1, ""},
      {"multipart/form-data; boundary=abc; boundary=abd", -1, ""},
  };
  for (const Row& row : rows) {
    setenv("CONTENT_TYPE", row.type.c_str(), 1);
    char buf[256] = {0};
    EXPECT_EQ(UploadGetBoundary(buf, sizeof buf), row.ret) << row.type;
    // The buffer is compared after a success only; the rows that are refused make no demand on
    // what it holds.
    if (row.ret == 0) {
      EXPECT_STREQ(buf, row.text.c_str()) << row.type;
    }
  }
  // A boundary cut to the buffer would match no line: refused.
  setenv("CONTENT_TYPE", "multipart/form-data; boundary=abcdefgh", 1);
  // The text would be --abcdefgh, 10 characters and the ending zero, so 11 bytes for a buffer of
  // 8.
  char small[8];
  EXPECT_EQ(UploadGetBoundary(small, sizeof small), -1);
  // With no content type at all the result is again -1. This also keeps the value set above from
  // reaching later tests in the same process.
  unsetenv("CONTENT_TYPE");
  char buf[8];
  EXPECT_EQ(UploadGetBoundary(buf, sizeof buf), -1);
}

TEST(UploadLoadParams, FieldsThenFileStopsAtFirstDataByte) {
  vt::TempRoot root;
  const std::string body = Field("a", "1") + Field("b", "two words") +
                           FilePart("up", "report.pdf", "DATA-BYTES") + Closing();
  auto l = LoadParams(body);
  // A result of 1 means that a file part was reached and its data is next in the input; 2, in the
  // tests below, means that the closing line came without any file.
  EXPECT_EQ(l.ret, 1) << l.log;
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.boundary, kLine);
  EXPECT_EQ(l.name, "up");
  EXPECT_EQ(l.file, "report.pdf");
  EXPECT_EQ(l.params, "a=1\nb=two words\n");
  // The loader must not read ahead: the copy that follows it takes the data straight from the
  // input. LoadParams shows 40 bytes at most, so this whole comparison works while kLine has no
  // more than 24 characters (10 + 2 + 24 + 2 + 2).
  EXPECT_EQ(l.rest, "DATA-BYTES||" + kLine + "--||");
  EXPECT_EQ(l.total, body.size());
  // The count covers the fields and the file part's header with its blank line, so what remains is
  // the data, its CR LF and the closing line.
  EXPECT_EQ(l.received, body.size() - (std::string("DATA-BYTES\r\n") + Closing()).size());
}

TEST(UploadLoadParams, FieldValues) {
  vt::TempRoot root;
  struct Row {
    std::string value;  // the value line as sent, without the part's CR LF
    std::string stored;
  };
  // Each value is sent as a one-line part; the line as read ends in CR LF
  // unless the row's value supplies its own line end.
  const std::string body =
      kLine + "\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n" + kLine +
      "\r\nContent-Disposition: form-data; name=\"barelf\"\r\n\r\nv\n" + kLine +
      "\r\nContent-Disposition: form-data; name=\"onlylf\"\r\n\r\n\n" + kLine +
      "\r\nContent-Disposition: form-data; name=\"crlf\"\r\n\r\nw\r\n" + Closing();
  // The expected dump is ordered by name, not as sent (crlf comes before onlylf), and it writes a
  // line feed within a value as a backslash and an n.
  auto l = LoadParams(body);
  EXPECT_EQ(l.ret, 2) << l.log;
  EXPECT_EQ(l.code, 1);
  // empty: not stored; bare LF kept; a lone LF stores ""; CR LF cut.
  EXPECT_EQ(l.params, "barelf=v\\n\ncrlf=w\nonlylf=\n");
}

TEST(UploadLoadParams, FieldNameLimitAndSecondQuotedParameter) {
  vt::TempRoot root;
  // 62 bytes is the longest field name accepted. The log puts the 63-byte name at a len of 64
  // against a size of 64, and equality is already refused.
  const std::string n62(62, 'n'), n63(63, 'm');
  auto ok = LoadParams(Field(n62, "v") + Closing());
  EXPECT_EQ(ok.ret, 2) << ok.log;
  EXPECT_EQ(ok.params, n62 + "=v\n");
  auto bad = LoadParams(Field(n63, "v") + Closing());
  EXPECT_EQ(bad.ret, -1);
  EXPECT_EQ(bad.code, -9);
  EXPECT_NE(bad.log.find("size(64) <= len(64)"), std::string::npos) << bad.log;
  const std::string odd =
      kLine + "\r\nContent-Disposition: form-data; name=\"x\"; extra=\"y\"\r\n\r\nv\r\n" +
      Closing();
  // The name must end at its own closing quote. Taking everything up to the last quote of the line
  // would make extra a part of the name.
  auto l = LoadParams(odd);
  EXPECT_EQ(l.params, "x=v\n");
}

TEST(UploadLoadParams, ValueOverTwoLinesIsMalformed) {
  vt::TempRoot root;
  // A value is one line, and a boundary line has to follow it. Here line2 stands in that place, so
  // the body is refused rather than the value cut or joined.
  auto l = LoadParams(Field("a", "line1\r\nline2") + Closing());
  EXPECT_EQ(l.ret, -1);
  EXPECT_EQ(l.code, -9);
}

TEST(UploadLoadParams, ClosingLineOnlyAndFieldsOnly) {
  vt::TempRoot root;
  auto only = LoadParams(Closing());
  EXPECT_EQ(only.ret, 2);
  EXPECT_EQ(only.code, 1);
  EXPECT_EQ(only.params, "");
  auto fields = LoadParams(Field("a", "1") + Field("b", "2") + Closing());
  EXPECT_EQ(fields.ret, 2);
  EXPECT_EQ(fields.params, "a=1\nb=2\n");
  // A boundary line opens a part, which then needs a header; the closing line in its place is
  // malformed, although the closing line alone, as above, is a valid empty form.
  auto direct = LoadParams(kLine + "\r\n" + Closing());
  EXPECT_EQ(direct.ret, -1);
  EXPECT_EQ(direct.code, -9);
  // The close delimiter needs no line end (RFC 2046).
  auto bare = LoadParams(Field("a", "1") + kLine + "--");
  EXPECT_EQ(bare.ret, 2) << bare.log;
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(bare.params, "a=1\n");
}

TEST(UploadLoadParams, ClientFileNames) {
  vt::TempRoot root;
  // A slash cuts the path wherever it stands. Backslashes cut it only when the name begins like a
  // Windows path, with a drive (C:\) or a share (\\host); in abc\def.txt the backslash stays in
  // the name. The check for unusable names comes after the cut: C:\x\.. is reduced to .. and then
  // refused with -8.
  struct Row {
    std::string sent;
    int ret, code;
    std::string published;
  };
  const Row rows[] = {
      {"C:\\Users\\me\\report.pdf", 1, 1, "report.pdf"},
      {"\\\\host\\share\\f.txt", 1, 1, "f.txt"},
      {"abc\\def.txt", 1, 1, "abc\\def.txt"},  // first backslash is the 4th character
      {"../../etc/passwd", 1, 1, "passwd"},
      {"dir/sub/name.txt", 1, 1, "name.txt"},
      {"C:\\x\\..", -1, -8, ""},
      {".", -1, -8, ""},
      {"..", -1, -8, ""},
      {"a/", -1, -8, ""},
      {"", -1, -8, ""},
  };
  for (const Row& row : rows) {
    auto l = LoadParams(FilePart("f", row.sent, "x") + Closing());
    EXPECT_EQ(l.ret, row.ret) << "file name " << row.sent << "\n" << l.log;
    EXPECT_EQ(l.code, row.code) << "file name " << row.sent;
    if (row.ret == 1) {
      EXPECT_EQ(l.file, row.published) << "file name " << row.sent;
    }
  }
}

// A client must not pick the name under which a stored path is published.
TEST(UploadLoadParams, RefusesNamesEndingInTmp) {
  vt::TempRoot root;
  struct Row {
    std::string body;
    int ret, code;
  };
  // The copy publishes the stored path under the form name plus _tmp. With those four bytes and
  // the ending zero, 123 characters come to 128 and are accepted, while 124 come to 129 and are
  // refused.
  const std::string n123(123, 'k'), n124(124, 'k');
  const Row rows[] = {
      {Field("file_tmp", "/etc/shadow") + FilePart("file", "a", "x") + Closing(), -1, -9},
      {FilePart("up_tmp", "a", "x") + Closing(), -1, -9},
      {FilePart(n124, "a", "x") + Closing(), -1, -9},
      {FilePart(n123, "a", "x") + Closing(), 1, 1},
      {Field("tmp", "1") + Field("a_tmpx", "2") + Closing(), 2, 1},
  };
  for (const Row& row : rows) {
    auto l = LoadParams(row.body);
    EXPECT_EQ(l.ret, row.ret) << row.body.substr(0, 80);
    EXPECT_EQ(l.code, row.code) << row.body.substr(0, 80);
    // Holds for the refused rows too, because the parameters are dumped after a failure as well:
    // the forged file_tmp must not have been stored before the loader gave up.
    EXPECT_EQ(l.params.find("_tmp="), std::string::npos) << l.params;
  }
}

TEST(UploadLoadParams, FileNameBeforeNameKeepsTheFormName) {
  vt::TempRoot root;
  const std::string body =
      kLine + "\r\nContent-Disposition: form-data; filename=\"pic.png\"; name=\"up\"\r\n\r\nx\r\n" +
      Closing();
  // The text name= also occurs inside filename=, which comes first here, so a plain search for it
  // would take pic.png as the form name.
  auto l = LoadParams(body);
  EXPECT_EQ(l.ret, 1) << l.log;
  EXPECT_EQ(l.name, "up");
  EXPECT_EQ(l.file, "pic.png");
  // Parameters by name: quoted or not, in any case, a bare word is none.
  const std::string odd = kLine +
                          "\r\nContent-Disposition: form-data; name; FILENAME=pic.png; "
                          "Name=\"up\"\r\n\r\nx\r\n" +
                          Closing();
  auto o = LoadParams(odd);
  EXPECT_EQ(o.ret, 1) << o.log;
  EXPECT_EQ(o.name, "up");
  EXPECT_EQ(o.file, "pic.png");
}

TEST(UploadLoadNumParams, CountTwoOnFileSecondIsMalformed) {
  vt::TempRoot root;
  const std::string body = Field("a", "1") + FilePart("f", "x", "d") + Closing();
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.stdin_pieces = {body};
  auto r = vt::RunChild(o, [] {
    CgiContext ctx = {};
    UploadStatus st;
    char b[256];
    // The count covers fields only. The first of the two is there, but the second part is a file,
    // which gives -9 instead of an early stop with success.
    int ret = VelkCgiLoadUploadNumParams(&ctx, 2, nullptr, &st, b, sizeof b);
    return ret == -1 ? st.code : 99;
  });
  EXPECT_EQ(r.ret, -9);
}

// NumParams first, then either Params (a new status whose total is what is
// left) or RestParams (the same status), then the copy.
TEST(UploadLoadNumParams, ThenParamsOrRestParamsAndCopy) {
  vt::TempRoot root;
  const std::string body = Field("dest", "share1") + Field("mode", "keep") +
                           FilePart("up", "a.bin", "0123456789") + Closing();
  for (int variant = 0; variant < 2; ++variant) {
    vt::ChildOptions o;
    o.env = ut::UploadEnv(body);
    o.env.push_back({"VARIANT", std::to_string(variant)});
    o.stdin_pieces = {body};
    // Each variant has its own target, so the second run cannot pass on the file the first one
    // left.
    const std::string target = root.Path("/tmp/out." + std::to_string(variant));
    auto r = vt::RunChild(o, [&] {
      CgiContext ctx = {};
      UploadStatus st;
      char b[256], n[64], f[491];
      int first = VelkCgiLoadUploadNumParams(&ctx, 1, nullptr, &st, b, sizeof b);
      // Saved now, because the same status is handed to the next call, and VelkCgiLoadUploadParams
      // starts its counts anew.
      unsigned long long firstReceived = st.received;
      int second =
          getenv("VARIANT")[0] == '0'
              ? VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, f, sizeof f)
              : VelkCgiLoadUploadRestParams(&ctx, nullptr, &st, b, n, sizeof n, f, sizeof f);
      // The copy needs the boundary, name and file name that the second call filled in, so it runs
      // only if that call found a file part.
      int copy =
          second == 1 ? VelkCgiLoadUploadFile(&ctx, target.c_str(), nullptr, &st, b, n, f) : 0;
      printf("%d %d %d %d %llu %llu %llu\n%s", first, second, copy, st.code, firstReceived,
             static_cast<unsigned long long>(st.received),
             static_cast<unsigned long long>(st.total), ut::ParamDump(ctx.phParam).c_str());
      return 0;
    });
    // The first call must stop right before the next boundary line, so its count is exactly the
    // first field's size and the second call begins at the start of a part.
    const size_t firstPart = Field("dest", "share1").size();
    // With variant 0 the total is the body less the first field; with variant 1 it stays the whole
    // body. In both, received equals total at the end, so the copy has also taken the closing
    // line.
    const unsigned long long total = variant == 0 ? body.size() - firstPart : body.size();
    std::ostringstream want;
    want << "1 1 1 1 " << firstPart << " " << total << " " << total << "\n"
         << "dest=share1\nmode=keep\nup=a.bin\nup_tmp=" << target << "\n";
    EXPECT_EQ(r.out, want.str()) << "variant " << variant << "\n" << r.LogText();
    EXPECT_EQ(vt::ReadFile(target), "0123456789") << "variant " << variant;
  }
}

}  // namespace
