// Slice uploads: the predicates, and pieces appended to the slice file by
// every copy.
#include <gtest/gtest.h>

#include "upload_support.h"

namespace {

using ut::Closing;
using ut::FileHead;
using ut::FilePart;

// Checks how a slice upload is recognised from the CGI environment and where its data goes.
// Predicates sets the variables in the test process itself, while the other tests send a body
// through ut::RunUpload, mostly with the variables from SliceEnv. With the marker and a slice path
// both set, a copy appends to the slice file and reports that path as stored, leaving its own
// target alone. The slice file has to exist beforehand, since the copies do not create it.
TEST(UploadSlice, Predicates) {
  struct Row {
    const char* type;  // HTTP_X_TYPE_NAME (nullptr: absent)
    const char* content;
    int slice, upload;
  };
  // The marker must match as a whole but in either letter case, and it makes the request an upload
  // whatever the content type says. The content type is compared with case.
  const Row rows[] = {
      {"SLICEUPLOAD", nullptr, 1, 1},
      {"sliceupload", "text/plain", 1, 1},
      {"SLICE", nullptr, 0, 0},
      {nullptr, "multipart/form-data; boundary=x", 0, 1},
      {nullptr, "Multipart/Form-Data; boundary=x", 0, 0},
      {nullptr, nullptr, 0, 0},
  };
  for (const Row& row : rows) {
    // An absent value must be unset, or the one from the row before would still be in the
    // environment.
    if (row.type)
      setenv("HTTP_X_TYPE_NAME", row.type, 1);
    else
      unsetenv("HTTP_X_TYPE_NAME");
    if (row.content)
      setenv("CONTENT_TYPE", row.content, 1);
    else
      unsetenv("CONTENT_TYPE");
    EXPECT_EQ(VelkCgiIsSliceUploadRequest(), row.slice) << (row.type ? row.type : "-");
    EXPECT_EQ(VelkCgiIsUploadRequest(), row.upload)
        << (row.type ? row.type : "-") << " " << (row.content ? row.content : "-");
  }
  setenv("HTTP_X_FILE_CHUNK_END", "TRUE", 1);
  EXPECT_EQ(VelkCgiIsSliceUploadFinish(), 1);
  setenv("HTTP_X_FILE_CHUNK_END", "false", 1);
  EXPECT_EQ(VelkCgiIsSliceUploadFinish(), 0);
  // This has to come before the setenv below, as it checks the answer for a missing variable.
  EXPECT_EQ(VelkCgiSliceUploadTmpFile(), nullptr);
  setenv("VELK_SLICE_TMP_FILE", "/x/y", 1);
  EXPECT_STREQ(VelkCgiSliceUploadTmpFile(), "/x/y");
  // The value does not fit in 32 bits, so a narrower type on the way would change it.
  setenv("HTTP_X_FILE_SIZE", "123456789012", 1);
  EXPECT_EQ(VelkCgiGetUploadFileSize(), 123456789012LL);
  setenv("HTTP_X_FILE_SIZE", "abc", 1);
  EXPECT_EQ(VelkCgiGetUploadFileSize(), 0);
  // CONTENT_LENGTH is used when the size header is absent. With neither, the size is 0.
  unsetenv("HTTP_X_FILE_SIZE");
  setenv("CONTENT_LENGTH", "777", 1);
  EXPECT_EQ(VelkCgiGetUploadFileSize(), 777);
  unsetenv("CONTENT_LENGTH");
  EXPECT_EQ(VelkCgiGetUploadFileSize(), 0);
}

ut::Env SliceEnv(const std::string& slice, const char* marker = "SLICEUPLOAD") {
  return {{"HTTP_X_TYPE_NAME", marker}, {"VELK_SLICE_TMP_FILE", slice}};
}

TEST(UploadSlice, TwoPiecesOfFiveAndThreeBytes) {
  vt::TempRoot root;
  const std::string slice = root.Path("/tmp/slice");
  // Made empty first, because a missing slice file is a failure.
  vt::WriteFile(slice, "");
  auto a = ut::RunUpload("file", root.Path("/tmp/ignored"), FilePart("f", "a", "12345") + Closing(),
                         SliceEnv(slice));
  auto b = ut::RunUpload("file", root.Path("/tmp/ignored"), FilePart("f", "a", "678") + Closing(),
                         SliceEnv(slice, "sliceUpload"));
  EXPECT_EQ(a.Text(), "1 1 " + slice);
  EXPECT_EQ(b.Text(), "1 1 " + slice);
  // The 5 bytes of the first request and the 3 of the second stand side by side, without the
  // trailer of either.
  EXPECT_EQ(vt::ReadFile(slice), "12345678");
  EXPECT_FALSE(root.Exists("/tmp/ignored"));
}

TEST(UploadSlice, EveryCopyAppends) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string slice = root.Path("/tmp/slice");
  for (const char* copy : {"file", "notrunc", "all", "todir"}) {
    // Reset for each copy; otherwise the second round would find 12345678 and end with 678 twice.
    vt::WriteFile(slice, "12345");
    const std::string body = FilePart("f", "a", "678") + Closing();
    auto o = ut::RunUpload(copy, root.Path("/tmp/up"), body, SliceEnv(slice));
    EXPECT_EQ(o.ret, 1) << copy;
    EXPECT_EQ(o.stored, slice) << copy;
    EXPECT_EQ(vt::ReadFile(slice), "12345678") << copy;
  }
}

TEST(UploadSlice, WithoutTmpFileVariableIsOrdinary) {
  vt::TempRoot root;
  const std::string target = root.Path("/tmp/t");
  // Longer than the new content, so a copy that did not truncate would leave part of the old text
  // behind.
  vt::WriteFile(target, "old content");
  auto o = ut::RunUpload("file", target, FilePart("f", "a", "new") + Closing(),
                         {{"HTTP_X_TYPE_NAME", "SLICEUPLOAD"}});
  EXPECT_EQ(o.Text(), "1 1 " + target);
  EXPECT_EQ(vt::ReadFile(target), "new");
}

TEST(UploadSlice, MissingSliceFileFailsWithCodeUnchanged) {
  vt::TempRoot root;
  root.Mkdir("/tmp/up", 0777);
  const std::string slice = root.Path("/tmp/nothere");
  const std::string body = FilePart("f", "a", "abc") + Closing();
  // The result is -1 while the code still says 1, and the stored path is empty. A caller must
  // therefore look at the result and not at the code alone.
  EXPECT_EQ(ut::RunUpload("file", root.Path("/tmp/t"), body, SliceEnv(slice)).Text(), "-1 1 ");
  EXPECT_EQ(ut::RunUpload("notrunc", root.Path("/tmp/t"), body, SliceEnv(slice)).Text(), "-1 1 ");
  EXPECT_FALSE(root.Exists("/tmp/nothere"));
  // The one-call upload must not report that failure as a complete upload.
  vt::ChildOptions o;
  o.env = ut::UploadEnv(body);
  for (auto& e : SliceEnv(slice)) o.env.push_back(e);
  o.stdin_pieces = {body};
  const std::string dir = root.Path("/tmp/up");
  auto r = vt::RunChild(o, [&] {
    CgiContext ctx = {};
    return VelkCgiLoadUploadData(&ctx, dir.c_str(), nullptr);
  });
  EXPECT_LT(r.ret, 0);
}

// The trailer is cut only when the piece ends with it: a short piece without
// one would otherwise cut into the pieces stored before it.
TEST(UploadSlice, PieceWithoutTrailerDoesNotCutEarlierPieces) {
  vt::TempRoot root;
  const std::string slice = root.Path("/tmp/slice");
  vt::WriteFile(slice, std::string(30, 'P'));
  // The body stops right after the two data bytes, without CR LF or closing line, so the copy
  // reaches the end of input early and gives -5.
  const std::string body = FileHead("f", "a") + "xy";
  auto o = ut::RunUpload("file", root.Path("/tmp/t"), body, SliceEnv(slice));
  EXPECT_EQ(o.ret, -1);
  EXPECT_EQ(o.code, -5);
  // As after every failure past the open, the slice file is gone: the
  // client starts the file again.
  EXPECT_FALSE(root.Exists("/tmp/slice"));
}

}  // namespace
