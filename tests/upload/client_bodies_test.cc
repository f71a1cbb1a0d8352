// Bodies as real clients send them, through every loader: a file part
// followed by other parts (browsers send the parts in form order), a
// quoted boundary, filename= before name=, the close delimiter without
// its line end, a client path, and a delimiter inside the file data.
// Whatever a loader reports as stored must be exactly the file part's
// bytes; what it cannot store it must refuse with a code, leaving nothing.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "upload_support.h"

namespace {

using ut::Closing;
using ut::DirEntries;
using ut::Field;
using ut::FileHead;
using ut::FilePart;
using ut::kB;
using ut::kLine;

// What one loader made of a body: result, code, the stored path and the
// parameters "f" (client file name) and "after" (a field after the file).
struct Seen {
  int ret = 0;
  int code = 0;
  std::string stored, f, after;
};

const char* Param(CgiContext* ctx, const char* name) {
  return ctx->phParam != nullptr ? VLIBCSzHashGetValue(ctx->phParam, name) : nullptr;
}

Seen Load(const std::string& loader, const std::string& dir, const std::string& body,
          const std::string& type) {
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  o.env[1].second = type;
  o.stdin_pieces = {body};
  auto r = vt::RunChild(o, [&] {
    Seen s;
    const char *stored = nullptr, *f = nullptr, *after = nullptr;
    CgiContext ctx = {};
    VLIBC_SZHASH* params = VLIBCSzHashAlloc(128);
    VLIBC_SZHASH* files = VLIBCSzHashAlloc(128);
    if (loader == "all") {
      s.ret = s.code = VelkCgiLoadUploadAll(&params, &files, dir.c_str(), nullptr);
      stored = VLIBCSzHashGetValue(files, "f_tmp");
      f = VLIBCSzHashGetValue(params, "f");
      after = VLIBCSzHashGetValue(params, "after");
    } else if (loader == "data") {
      s.ret = s.code = VelkCgiLoadUploadData(&ctx, dir.c_str(), nullptr);
    } else {
      UploadStatus st;
      char b[256] = {0}, n[64] = {0}, fn[491] = {0};
      s.ret = VelkCgiLoadUploadParams(&ctx, nullptr, &st, b, sizeof b, n, sizeof n, fn, sizeof fn);
      const std::string target = dir + "/target";
      if (s.ret == 1 && loader == "file")
        s.ret = VelkCgiLoadUploadFile(&ctx, target.c_str(), nullptr, &st, b, n, fn);
      else if (s.ret == 1 && loader == "todir")
        s.ret = VelkCgiLoadUploadFileToDir(&ctx, dir.c_str(), nullptr, &st, b, n, fn);
      else if (s.ret == 1 && loader == "bw")
        s.ret = VelkCgiLoadUploadFileBW(&ctx, target.c_str(), nullptr, &st, b, n, fn, "alice");
      else if (s.ret == 1 && loader == "notrunc")
        s.ret = VelkCgiLoadUploadFileNoTruncate(&ctx, target.c_str(), nullptr, &st, nullptr, b, n,
                                                fn, nullptr, nullptr);
      s.code = st.code;
    }
    if (loader != "all") {
      stored = Param(&ctx, "f_tmp");
      f = Param(&ctx, "f");
      after = Param(&ctx, "after");
    }
    printf("%d %d\n%s\n%s\n%s\n", s.ret, s.code, stored ? stored : "", f ? f : "(none)",
           after ? std::to_string(strlen(after)).c_str() : "(none)");
    if (after != nullptr && strlen(after) < 100) printf("%s\n", after);
    return 0;
  });
  Seen s;
  std::istringstream in(r.out);
  std::string len;
  in >> s.ret >> s.code;
  in.ignore(1);
  std::getline(in, s.stored);
  std::getline(in, s.f);
  std::getline(in, len);
  s.after = len;
  std::string shortValue;
  if (std::getline(in, shortValue)) s.after = shortValue;
  return s;
}

struct Row {
  const char* what;
  std::string body;
  std::string type;  // CONTENT_TYPE
  // Expected of every loader (for "all" ret and code are its result):
  int ret, code;
  std::string content;  // the stored file; unset: nothing stored
  bool stores;
  std::string f, after;  // "(none)": not set
  // Different of the loaders that store one file ("file", "todir",
  // "notrunc", "bw", "data"): code 0 means the same as above.
  int singleCode = 0;
};

TEST(ClientBodies, EveryLoaderStoresExactlyThePartOrRefuses) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  // The paced copy's user, unlimited.
  root.Write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1001:100::/home/alice:/bin/sh\n");
  const std::string dir = root.Path("/tmp/up");
  const std::string type = "multipart/form-data; boundary=" + kB;
  const std::string big(200000, 'B');
  const std::string bigFile(300000, 'F');
  const std::string dataWithDelimiter = "AB\r\n" + kLine + "xyz\r\nmore";
  const Row rows[] = {
      {"a field after the file", FilePart("f", "a.txt", "AAAA") + Field("after", "v") + Closing(),
       type, 1, 1, "AAAA", true, "a.txt", "v"},
      {"a large field after a large file",
       Field("x", "1") + FilePart("f", "a.txt", bigFile) + Field("after", big) + Closing(), type, 1,
       1, bigFile, true, "a.txt", "200000"},
      {"a large second file after the file",
       FilePart("f", "a.txt", "AAAA") + FilePart("g", "b.bin", big) + Field("after", "v") +
           Closing(),
       type, 1, 1, "AAAA", true, "a.txt", "v", VELKCGI_UPLOAD_MOREFILES},
      {"field values after the file above form_body_max_bytes",
       FilePart("f", "a.txt", "AAAA") + Field("after", std::string((1 << 20) + 1, 'v')) + Closing(),
       type, -9, -9, "", false, "", ""},
      {"an empty file input after the file",
       FilePart("f", "a.txt", "AAAA") + FilePart("g", "", "") + Field("after", "v") + Closing(),
       type, 1, 1, "AAAA", true, "a.txt", "v"},
      {"a file part without a file name but with data after the file",
       FilePart("f", "a.txt", "AAAA") + FilePart("g", "", "data") + Closing(), type, -9, -9, "",
       false, "", ""},
      {"quoted boundary", FilePart("f", "a.txt", "AAAA") + Closing(),
       "multipart/form-data; boundary=\"" + kB + "\"", 1, 1, "AAAA", true, "a.txt", "(none)"},
      {"quoted boundary and a parameter after it", FilePart("f", "a.txt", "AAAA") + Closing(),
       "multipart/form-data; boundary=\"" + kB + "\"; charset=utf-8", 1, 1, "AAAA", true, "a.txt",
       "(none)"},
      {"filename before name",
       kLine +
           "\r\nContent-Disposition: form-data; filename=\"a.txt\"; name=\"f\"\r\n\r\nAAAA\r\n" +
           Closing(),
       type, 1, 1, "AAAA", true, "a.txt", "(none)"},
      {"no line end after the close delimiter", FilePart("f", "a.txt", "AAAA") + kLine + "--", type,
       1, 1, "AAAA", true, "a.txt", "(none)"},
      {"a field after the file, no line end at the close",
       FilePart("f", "a.txt", "AAAA") + Field("after", "v") + kLine + "--", type, 1, 1, "AAAA",
       true, "a.txt", "v"},
      {"a client path", FilePart("f", "../../etc/cron.d/x", "AAAA") + Closing(), type, 1, 1, "AAAA",
       true, "x", "(none)"},
      {"a delimiter followed by other bytes in the data",
       FilePart("f", "a.txt", dataWithDelimiter) + Closing(), type, -9, -9, "", false, "", ""},
      {"boundary with a character multipart forbids", FilePart("f", "a.txt", "AAAA") + Closing(),
       "multipart/form-data; boundary=\"" + kB + "*\"", -9, -9, "", false, "", ""},
  };
  for (const Row& row : rows) {
    for (const char* loader : {"file", "todir", "notrunc", "bw", "data", "all"}) {
      SCOPED_TRACE(std::string(row.what) + " / " + loader);
      const bool single = strcmp(loader, "all") != 0;
      Seen s = Load(loader, dir, row.body, row.type);
      int code = single && row.singleCode != 0 ? row.singleCode : row.code;
      int ret = code == 1                                                   ? 1
                : strcmp(loader, "all") == 0 || strcmp(loader, "data") == 0 ? code
                                                                            : -1;
      EXPECT_EQ(s.ret, ret);
      EXPECT_EQ(s.code, code);
      if (code == 1 && row.stores) {
        // VelkCgiLoadUploadData publishes a stored file like the others.
        EXPECT_FALSE(s.stored.empty());
        if (!s.stored.empty()) {
          EXPECT_EQ(vt::ReadFile(s.stored), row.content);
        }
        EXPECT_EQ(s.f, row.f);
        EXPECT_EQ(s.after, row.after);
      } else {
        EXPECT_TRUE(DirEntries(dir).empty()) << "left: " << DirEntries(dir)[0];
      }
      for (const std::string& e : DirEntries(dir)) unlink((dir + "/" + e).c_str());
    }
  }
}

}  // namespace
