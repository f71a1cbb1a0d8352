#include <gtest/gtest.h>

#include "platform/vlibc.h"
#include "support/child.h"
#include "support/root.h"

TEST(SzHash, SetReplaceGetAndEnumerate) {
  VLIBC_SZHASH* h = VLIBCSzHashAlloc(128);
  ASSERT_NE(h, nullptr);
  EXPECT_GE(VLIBCSzHashSetValue(&h, "a", "1"), 0);
  EXPECT_GE(VLIBCSzHashSetValue(&h, "a", "2"), 0);
  EXPECT_GE(VLIBCSzHashSetValue(&h, "b", ""), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "a"), "2");
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "b"), "");
  EXPECT_EQ(VLIBCSzHashGetValue(h, "c"), nullptr);
  VLIBC_SZLIST* keys = nullptr;
  EXPECT_EQ(VLIBCSzHashEnumKey(h, &keys), 2);
  VLIBCSzListSortItems(keys, 0);
  EXPECT_STREQ(VLIBCSzListGet(keys, 0), "a");
  EXPECT_STREQ(VLIBCSzListGet(keys, 1), "b");
  EXPECT_EQ(VLIBCSzListGet(keys, 2), nullptr);
  VLIBCSzListFree(keys);
  VLIBCSzHashFree(h);
}

TEST(ChildRunner, PiecesEnvironmentOutputAndReturn) {
  vt::TempRoot root;
  vt::ChildOptions o;
  o.env = {{"REQUEST_METHOD", "POST"}};
  o.stdin_pieces = {"ab", "cd"};
  auto r = vt::RunChild(o, [] {
    char buf[16];
    int reads = 0;
    size_t total = 0;
    ssize_t n;
    while ((n = read(0, buf + total, sizeof buf - total)) > 0) {
      total += static_cast<size_t>(n);
      ++reads;
    }
    printf("%.*s %s", static_cast<int>(total), buf, getenv("REQUEST_METHOD"));
    return reads;
  });
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.ret, 2);
  EXPECT_EQ(r.out, "abcd POST");
}
