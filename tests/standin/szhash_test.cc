/*
 * Exercises the string hash and, at the end, the child runner used by other tests. Setting a value
 * takes the address of the hash pointer, whereas lookups and listing take the pointer itself, and
 * a looked-up value is null when the key is absent. Listing fills a separate VLIBC_SZLIST that is
 * freed apart from the hash. The tests drive growth, large values, overlapping input and refused
 * arguments.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/root.h"
#include "velkcgi/platform/vlibc.h"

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
  // Sorting first keeps the checks independent of the order in which keys are listed.
  VLIBCSzListSortItems(keys, 0);
  EXPECT_STREQ(VLIBCSzListGet(keys, 0), "a");
  EXPECT_STREQ(VLIBCSzListGet(keys, 1), "b");
  EXPECT_EQ(VLIBCSzListGet(keys, 2), nullptr);
  VLIBCSzListFree(keys);
  VLIBCSzHashFree(h);
}

namespace {

// The keys of h, each once, as EnumKey lists them.
std::multiset<std::string> Keys(const VLIBC_SZHASH* h) {
  VLIBC_SZLIST* keys = nullptr;
  // A multiset keeps repeats, so a key listed twice makes the comparison fail where a set would
  // hide it.
  std::multiset<std::string> out;
  // The marker entry makes a failed listing differ from an empty hash in the test output.
  if (VLIBCSzHashEnumKey(h, &keys) < 0) return {"(enum failed)"};
  for (int i = 0; i < keys->nItem; ++i) out.insert(keys->pszItem[i]);
  VLIBCSzListFree(keys);
  return out;
}

}  // namespace

// Far more keys than the size given, some values larger than anything small
// (100,000 bytes), then every other key set again: each key keeps exactly its
// latest value and is listed once.
TEST(SzHash, GrowsBeyondItsSizeAndKeepsTheLatestValueOfEveryKey) {
  constexpr int kKeys = 20000;
  auto value = [](int i, int round) {
    std::string v = "v" + std::to_string(i) + "." + std::to_string(round);
    // This makes 21 of the 20000 values large (0, 997, up to 19940). The filler letter changes
    // with the round, so old large content cannot pass for new.
    if (i % 997 == 0) v.append(100000, static_cast<char>('a' + round));
    return v;
  };
  VLIBC_SZHASH* h = VLIBCSzHashAlloc(1);
  ASSERT_NE(h, nullptr);
  std::multiset<std::string> expected;
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_GE(VLIBCSzHashSetValue(&h, key.c_str(), value(i, 0).c_str()), 0) << key;
    expected.insert(key);
  }
  // Only even keys get a second value; the odd ones must keep round 0 although their neighbours
  // are replaced.
  for (int i = 0; i < kKeys; i += 2)
    ASSERT_GE(VLIBCSzHashSetValue(&h, ("k" + std::to_string(i)).c_str(), value(i, 1).c_str()), 0);
  for (int i = 0; i < kKeys; ++i) {
    const char* v = VLIBCSzHashGetValue(h, ("k" + std::to_string(i)).c_str());
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(v, value(i, i % 2 == 0 ? 1 : 0)) << i;
  }
  EXPECT_EQ(VLIBCSzHashGetValue(h, "k20000"), nullptr);
  // "k" is the start of every stored key, so a hit here would mean keys are compared by prefix.
  EXPECT_EQ(VLIBCSzHashGetValue(h, "k"), nullptr);
  EXPECT_EQ(Keys(h), expected);
  VLIBCSzHashFree(h);
}

// Values of every size class, from the first key of a fresh hash on: each
// one arrives whole and leaves the others as they were.
TEST(SzHash, KeepsValuesOfAnySizeWhole) {
  // Sizes sit on and beside 4096 and 16384, where an off-by-one in a size calculation would show.
  // 16376 comes first so that a fresh hash meets a large value at once.
  const std::vector<size_t> sizes = {16376, 0,     1,     4094,  4095,  4096,  5000, 8192,
                                     12000, 16383, 16384, 16385, 40000, 65536, 70000};
  VLIBC_SZHASH* h = VLIBCSzHashAlloc(8);
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string v(sizes[i], static_cast<char>('a' + i));
    ASSERT_GE(VLIBCSzHashSetValue(&h, ("k" + std::to_string(i)).c_str(), v.c_str()), 0) << i;
  }
  // Reading starts only after all values are stored, so one that spilled into another is caught.
  // Letters differ per entry, from a to o.
  for (size_t i = 0; i < sizes.size(); ++i) {
    const char* v = VLIBCSzHashGetValue(h, ("k" + std::to_string(i)).c_str());
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(v, std::string(sizes[i], static_cast<char>('a' + i))) << i;
  }
  VLIBCSzHashFree(h);
}

// A value may be the key's own current value or a part of it; the empty
// key is a key like any other.
TEST(SzHash, SetsAKeyFromItsOwnValueAndTakesTheEmptyKey) {
  VLIBC_SZHASH* h = VLIBCSzHashAlloc(0);
  ASSERT_NE(h, nullptr);
  ASSERT_GE(VLIBCSzHashSetValue(&h, "a", "hello world"), 0);
  // The new value points into the stored one: "hello world" plus 6 is "world". Storage released or
  // overwritten before the copy is complete would spoil it.
  ASSERT_GE(VLIBCSzHashSetValue(&h, "a", VLIBCSzHashGetValue(h, "a") + 6), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "a"), "world");
  ASSERT_GE(VLIBCSzHashSetValue(&h, "a", VLIBCSzHashGetValue(h, "a")), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "a"), "world");
  // Here source and old value overlap with a shift of one, turning "world" into "orld".
  ASSERT_GE(VLIBCSzHashSetValue(&h, "a", VLIBCSzHashGetValue(h, "a") + 1), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "a"), "orld");
  // Before it is set, the empty key is absent like any other and gives null, not an empty string.
  EXPECT_EQ(VLIBCSzHashGetValue(h, ""), nullptr);
  ASSERT_GE(VLIBCSzHashSetValue(&h, "", "empty"), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, ""), "empty");
  EXPECT_EQ(Keys(h), (std::multiset<std::string>{"", "a"}));
  VLIBCSzHashFree(h);
}

TEST(SzHash, RefusesMissingArgumentsAndAppendsToAGivenList) {
  VLIBC_SZHASH* h = VLIBCSzHashAlloc(4);
  ASSERT_NE(h, nullptr);
  EXPECT_LT(VLIBCSzHashSetValue(&h, nullptr, "v"), 0);
  EXPECT_LT(VLIBCSzHashSetValue(&h, "k", nullptr), 0);
  EXPECT_LT(VLIBCSzHashSetValue(nullptr, "k", "v"), 0);
  VLIBC_SZHASH* none = nullptr;
  // Setting a value does not create a hash: a null hash pointer is refused, unlike in
  // VLIBCFileGetPair, which makes one.
  EXPECT_LT(VLIBCSzHashSetValue(&none, "k", "v"), 0);
  EXPECT_EQ(VLIBCSzHashGetValue(nullptr, "k"), nullptr);
  EXPECT_EQ(VLIBCSzHashGetValue(h, nullptr), nullptr);
  ASSERT_GE(VLIBCSzHashSetValue(&h, "k", "v"), 0);
  VLIBC_SZLIST* keys = VLIBCSzListAlloc(1);
  ASSERT_GE(VLIBCSzListPush(&keys, "before"), 0);
  // The result is the length of the whole list, the earlier entry included, not the number of keys
  // in the hash.
  EXPECT_EQ(VLIBCSzHashEnumKey(h, &keys), 2);
  EXPECT_STREQ(VLIBCSzListGet(keys, 0), "before");
  EXPECT_STREQ(VLIBCSzListGet(keys, 1), "k");
  EXPECT_LT(VLIBCSzHashEnumKey(nullptr, &keys), 0);
  VLIBCSzListFree(keys);
  VLIBCSzHashFree(h);
  VLIBCSzHashFree(nullptr);
}

TEST(ChildRunner, PiecesEnvironmentOutputAndReturn) {
  vt::TempRoot root;
  vt::ChildOptions o;
  o.env = {{"REQUEST_METHOD", "POST"}};
  // The two pieces must arrive as two separate reads; the child counts them and returns 2.
  o.stdin_pieces = {"ab", "cd"};
  auto r = vt::RunChild(o, [] {
    char buf[16];
    int reads = 0;
    size_t total = 0;
    ssize_t n;
    // The 16-byte buffer is larger than the four bytes sent, so the loop ends at end of input and
    // not for lack of room.
    while ((n = read(0, buf + total, sizeof buf - total)) > 0) {
      total += static_cast<size_t>(n);
      ++reads;
    }
    // read adds no terminator, so the precision limits the output to the bytes received.
    printf("%.*s %s", static_cast<int>(total), buf, getenv("REQUEST_METHOD"));
    return reads;
  });
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.ret, 2);
  EXPECT_EQ(r.out, "abcd POST");
}
