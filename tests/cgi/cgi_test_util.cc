/*
 * Runs a request function in a child process with a chosen environment and standard input, and
 * turns the hash tables it leaves behind into sorted, escaped text that a test can compare as one
 * string.
 */
#include "cgi_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cgitest {

std::string Visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // The backslash is escaped too, so a literal \x41 in the data shows as \x5Cx41 and cannot be
    // mistaken for an escaped byte.
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Dump(const VLIBC_SZHASH* hash) {
  if (hash == nullptr) return "(none)";
  VLIBC_SZLIST* names = nullptr;
  if (VLIBCSzHashEnumKey(hash, &names) < 0) return "(enum failed)";
  std::vector<std::string> keys;
  for (int i = 0; names != nullptr && i < names->nItem; ++i) keys.emplace_back(names->pszItem[i]);
  VLIBCSzListFree(names);
  // Sorted, so that the expected text does not depend on the hash's own order.
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& k : keys) {
    const char* v = VLIBCSzHashGetValue(hash, k.c_str());
    out += Visible(k) + "=" + Visible(v != nullptr ? v : "(null)") + "\n";
  }
  return out;
}

vt::ChildResult Request(const Env& env, const std::vector<std::string>& pieces,
                        const std::function<int()>& body) {
  vt::ChildOptions o;
  o.env = env;
  o.stdin_pieces = pieces;
  return vt::RunChild(o, body);
}

CgiContext NewContext() {
  CgiContext ctx;
  memset(&ctx, 0, sizeof ctx);
  return ctx;
}

}  // namespace cgitest
