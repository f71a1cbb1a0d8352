// The readers of the request body: line reader, window, drain.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "upload_support.h"

namespace {

using vt::ChildOptions;
using vt::RunChild;

// Gives a reader with an empty window: length is 0 from the memset and the cursor stands at the
// start of data. The reader keeps the pointer to st, so the status has to outlive it.
std::unique_ptr<UploadReadBuffer> NewReader(UploadStatus* st) {
  auto rb = std::make_unique<UploadReadBuffer>();
  memset(rb.get(), 0, sizeof *rb);
  rb->capacity = 65536;
  rb->cursor = rb->data;
  rb->status = st;
  return rb;
}

TEST(UploadReadLine, CutsLongLineAndLosesOneByte) {
  vt::TempRoot root;
  ChildOptions o;
  o.stdin_pieces = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abc\n"};  // 40 bytes
  auto r = RunChild(o, [] {
    UploadStatus st = {};
    st.code = 1;
    // Holds 15 characters and the ending zero, so the 40-byte line cannot be had in two calls.
    char buf[16];
    if (UploadReadLine(buf, sizeof buf, &st) != 0) return 1;
    // Received says 15 although 16 bytes have left the input: the lost byte is not counted.
    printf("[%s] %llu\n", buf, static_cast<unsigned long long>(st.received));
    if (UploadReadLine(buf, sizeof buf, &st) != 0) return 2;
    printf("[%s]\n", buf);
    return 0;
  });
  EXPECT_EQ(r.ret, 0) << r.LogText();
  // 15 bytes; the 16th ("P") is lost; the next call starts at the 17th.
  EXPECT_EQ(r.out, "[ABCDEFGHIJKLMNO] 15\n[QRSTUVWXYZ01234]\n");
}

TEST(UploadReadLine, KeepsLineEndAndCountsIt) {
  vt::TempRoot root;
  ChildOptions o;
  o.stdin_pieces = {"abc\r\nrest"};
  auto r = RunChild(o, [] {
    UploadStatus st = {};
    char buf[64];
    if (UploadReadLine(buf, sizeof buf, &st) != 0) return 1;
    // Nothing past the line feed was consumed.
    char next[5] = {0};
    // Reads the descriptor directly, so the four bytes are there only if the line reader left them
    // in the input.
    if (read(0, next, 4) != 4) return 2;
    printf("%zu %llu %s\n", strlen(buf), static_cast<unsigned long long>(st.received), next);
    return strcmp(buf, "abc\r\n") == 0 ? 0 : 3;
  });
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "5 5 rest\n");
}

TEST(UploadReadLine, LastLineWithoutLineEndThenEndOfInputIsIncomplete) {
  vt::TempRoot root;
  ChildOptions o;
  o.stdin_pieces = {"abc"};
  auto r = RunChild(o, [] {
    UploadStatus st = {};
    // Starts at 1 so that the -5 expected below can only have been set by the failing read.
    st.code = 1;
    char buf[64];
    // A last line needs no line end (a body may end with the close
    // delimiter alone); a read after it finds the end of the input.
    if (UploadReadLine(buf, sizeof buf, &st) != 0 || strcmp(buf, "abc") != 0 || st.received != 3)
      return 98;
    // Unlike the first call, this one finds no byte at all before the end of the input, and that
    // is what counts as an incomplete body.
    int rc = UploadReadLine(buf, sizeof buf, &st);
    return rc == -1 ? st.code : 99;
  });
  EXPECT_EQ(r.ret, -5);
  EXPECT_TRUE(r.Logged("velkupload:")) << r.LogText();
  EXPECT_TRUE(r.Logged("failed to read \\n, read size=0")) << r.LogText();
}

TEST(UploadReadLine, TimeOutWhenClientSendsNothing) {
  vt::TempRoot root;
  ChildOptions o;
  o.env = {{"VELKCGI_UPLOAD_WAIT", "1"}};
  o.stdin_pieces = {"ab"};
  // The input stays open, so the reader meets silence and not an end. If it were closed, ab would
  // be accepted as a last line, as in the test above.
  o.close_stdin = false;
  auto r = RunChild(o, [] {
    UploadStatus st = {};
    st.code = 1;
    char buf[64];
    int rc = UploadReadLine(buf, sizeof buf, &st);
    return rc == -1 ? st.code : 99;
  });
  EXPECT_EQ(r.ret, -7);
  EXPECT_TRUE(r.Logged("no data within 1 seconds")) << r.LogText();
}

// A null buffer and a size of 0 are refused without touching the status, so code keeps its 1.
TEST(UploadReadLine, BadArguments) {
  UploadStatus st = {};
  st.code = 1;
  char buf[4];
  EXPECT_EQ(UploadReadLine(nullptr, 4, &st), -1);
  EXPECT_EQ(UploadReadLine(buf, 0, &st), -1);
  EXPECT_EQ(st.code, 1);
}

// TakeLine works on the window alone: no input needed.
TEST(UploadBuffer, TakeLineRules) {
  // A line ends at a line feed, and a CR is dropped only directly before it, so the one in a\rb
  // stays. Without a line feed nothing is handed out and nothing consumed: all 12 bytes of the
  // last window remain unread.
  struct Row {
    std::string window;
    std::vector<std::string> lines;  // what successive TakeLine calls give
    int left;                        // unread bytes afterwards
  };
  const Row rows[] = {
      {"abc\r\n", {"abc"}, 0},      {"\nx", {""}, 1},        {"\r\nx", {""}, 1},
      {"a\nb\r\nc", {"a", "b"}, 1}, {"a\rb\n", {"a\rb"}, 0}, {"no line feed", {}, 12},
  };
  for (const Row& row : rows) {
    UploadStatus st = {};
    auto rb = NewReader(&st);
    memcpy(rb->data, row.window.data(), row.window.size());
    rb->length = static_cast<int32_t>(row.window.size());
    std::vector<std::string> got;
    while (char* line = UploadBufferTakeLine(rb.get())) got.emplace_back(line);
    EXPECT_EQ(got, row.lines) << "window: " << row.window;
    EXPECT_EQ(rb->length, row.left) << "window: " << row.window;
  }
}

// The exception to the rule above: a full window has no room to read on for a line feed, so
// waiting for one could never end. The whole window is given as a line and the reader is left
// empty.
TEST(UploadBuffer, FullWindowWithoutLineFeedIsOneLine) {
  UploadStatus st = {};
  auto rb = NewReader(&st);
  memset(rb->data, 'x', 65536);
  rb->length = 65536;
  char* line = UploadBufferTakeLine(rb.get());
  ASSERT_NE(line, nullptr);
  // All 65536 bytes are in the string, so its ending zero lies just past the capacity.
  EXPECT_EQ(strlen(line), 65536u);
  EXPECT_EQ(rb->length, 0);
}

TEST(UploadBuffer, FillMovesUnreadBytesAndStopsAtLineFeed) {
  vt::TempRoot root;
  ChildOptions o;
  o.stdin_pieces = {"de\nfg", "later\n"};
  // The delay keeps the second piece apart. The first already brings a line feed, so the fill has
  // to return without it.
  o.piece_delay_ms = 300;
  auto r = RunChild(o, [] {
    UploadStatus st = {};
    auto rb = NewReader(&st);
    memcpy(rb->data, "zzabc", 5);
    // The two z count as read already. The fill moves abc to the start of data and appends the 5
    // bytes of the first piece, which makes 3 + 5 = 8 unread bytes.
    rb->cursor = rb->data + 2;  // three unread bytes, not at the start
    rb->length = 3;
    int got = UploadBufferFill(rb.get());
    printf("%d %d %s %llu\n", got, rb->length, rb->cursor == rb->data ? "start" : "moved",
           static_cast<unsigned long long>(st.received));
    // Written by length, since the window is not a zero-terminated string.
    fwrite(rb->data, 1, static_cast<size_t>(rb->length), stdout);
    return 0;
  });
  EXPECT_EQ(r.out, "5 8 start 5\nabcde\nfg");
}

TEST(UploadBuffer, GetLineAtEndOfInputInsideLineGivesNone) {
  vt::TempRoot root;
  ChildOptions o;
  o.stdin_pieces = {"one\r\ntwo"};
  auto r = RunChild(o, [] {
    UploadStatus st = {};
    auto rb = NewReader(&st);
    char* a = UploadBufferGetLine(rb.get());
    if (a == nullptr || strcmp(a, "one") != 0) return 1;
    // Here two is not given out, whereas UploadReadLine does accept a last line without a line
    // end.
    return UploadBufferGetLine(rb.get()) == nullptr ? 0 : 2;
  });
  EXPECT_EQ(r.ret, 0) << r.LogText();
}

TEST(UploadDrainInput, CountsIntoReaderAndReportsEnd) {
  vt::TempRoot root;
  ChildOptions o;
  // More than the 65536 bytes of one window, so the drain has to go on reading after a full one.
  o.stdin_pieces = {std::string(100000, 'a'), std::string(5, 'b')};
  auto r = RunChild(o, [] {
    UploadStatus st = {};
    auto rb = NewReader(&st);
    int rc = UploadDrainInput(rb.get());
    printf("%d %llu\n", rc, static_cast<unsigned long long>(st.received));
    return 0;
  });
  EXPECT_EQ(r.out, "1 100005\n");
}

TEST(UploadDrainInput, GivesUpAfterSilence) {
  vt::TempRoot root;
  ChildOptions o;
  o.env = {{"VELKCGI_UPLOAD_DRAIN_WAIT", "1"}};
  o.stdin_pieces = {"abc"};
  o.close_stdin = false;
  // Without a reader there is nothing to count into, and the input is drained all the same. The
  // result is 0 for giving up after one silent second, against 1 for reaching the end of the
  // input.
  auto r = RunChild(o, [] { return UploadDrainInput(nullptr); });
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.ret, 0);
}

}  // namespace
