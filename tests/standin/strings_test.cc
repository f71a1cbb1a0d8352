/*
 * Checks splitting and trimming of C strings. The splitters fill a VLIBC_SZLIST that the test
 * copies into a vector through Items and then frees, while the trimmers edit the caller's buffer
 * and return the new length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkcgi/platform/vlibc.h"

namespace {

std::vector<std::string> Items(const VLIBC_SZLIST* l) {
  std::vector<std::string> v;
  // A null list reads as empty, so a split without tokens may leave the pointer unset.
  for (int i = 0; l != nullptr && i < l->nItem; ++i) v.push_back(l->pszItem[i]);
  return v;
}

struct SplitCase {
  const char* in;
  const char* delims;
  std::vector<std::string> tok;
  std::vector<std::string> sep;
};

TEST(Strings, TokSkipsEmptyFieldsSepKeepsThem) {
  const SplitCase cases[] = {
      {"a,b", ",", {"a", "b"}, {"a", "b"}},
      {"a,,b", ",", {"a", "b"}, {"a", "", "b"}},
      {",a;b,", ",;", {"a", "b"}, {"", "a", "b", ""}},
      {"", ",", {}, {""}},
      {"abc", ",", {"abc"}, {"abc"}},
      {"en-US,en;q=0.8", ",;", {"en-US", "en", "q=0.8"}, {"en-US", "en", "q=0.8"}},
  };
  for (const auto& c : cases) {
    VLIBC_SZLIST* l = nullptr;
    EXPECT_EQ(VLIBCStrTok(c.in, c.delims, &l), static_cast<int>(c.tok.size())) << c.in;
    EXPECT_EQ(Items(l), c.tok) << c.in;
    VLIBCSzListFree(l);
    // The first splitter starts from a null list, this one from a list made for two items. ",a;b,"
    // yields four, so the list has to grow through the pointer.
    l = VLIBCSzListAlloc(2);
    EXPECT_EQ(VLIBCStrSep(c.in, c.delims, &l), static_cast<int>(c.sep.size())) << c.in;
    EXPECT_EQ(Items(l), c.sep) << c.in;
    VLIBCSzListFree(l);
  }
  VLIBC_SZLIST* l = nullptr;
  EXPECT_LT(VLIBCStrTok(nullptr, ",", &l), 0);
}

TEST(Strings, Trim) {
  struct {
    const char* in;
    const char* trim;
    const char* space;
  } cases[] = {
      {"  a b \t\r\n", "a b", "a b"},
      {"\v\fx\v", "\v\fx\v", "x"},
      {"", "", ""},
      {" \t ", "", ""},
  };
  for (const auto& c : cases) {
    // Trimming happens in place, so the two calls need separate copies. VLIBCStrTrim leaves \v and
    // \f alone, while VLIBCStrTrimSpace strips them.
    std::string a = c.in, b = c.in;
    EXPECT_EQ(VLIBCStrTrim(a.data()), static_cast<int>(strlen(c.trim))) << c.in;
    EXPECT_STREQ(a.c_str(), c.trim);
    EXPECT_EQ(VLIBCStrTrimSpace(b.data()), static_cast<int>(strlen(c.space))) << c.in;
    EXPECT_STREQ(b.c_str(), c.space);
  }
  EXPECT_LT(VLIBCStrTrim(nullptr), 0);
}

}  // namespace
