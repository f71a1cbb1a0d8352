// The request-token white list and the token of the referer's query.
//
// A request the list exempts must not be able to choose the value of any
// parameter the entry fixes: the program reads parameters as the library
// parses them (a later value replaces an earlier one), so for every name the
// entry lists, the request's parsed value must be the entry's.
//
// Input: byte 0 picks the method; the rest is
// "entry NUL script NUL query NUL referer".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "auth/token_internal.h"
#include "cgi/cgi_internal.h"
#include "fuzz_support.h"
#include "velkcgi.h"

namespace {

std::string Field(std::string& rest) {
  size_t nul = rest.find('\0');
  std::string head = rest.substr(0, nul);
  rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  return head;
}

std::map<std::string, std::string> Parsed(const std::string& line) {
  std::map<std::string, std::string> out;
  std::string copy = line;
  velk::cgi::ForEachPair(copy.data(), [&](const char* n, const char* v) {
    out[n] = v;
    return true;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& root = fuzz::Root();
  static const char* const kMethods[] = {"GET",   "HEAD", "POST", "get",
                                         nullptr, "PUT",  "GET",  "GET"};
  const char* method = kMethods[data[0] & 7];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string entry = Field(rest), script = Field(rest), query = Field(rest), referer = Field(rest);
  if (method != nullptr)
    setenv("REQUEST_METHOD", method, 1);
  else
    unsetenv("REQUEST_METHOD");

  if (velk::WhiteListEntryMatches(entry.c_str(), script.c_str(), query.c_str(), method)) {
    size_t q = entry.find('?');
    if (entry.substr(0, q) != script) abort();  // another script exempted
    if (q != std::string::npos) {
      if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) abort();
      auto fixed = Parsed(entry.substr(q + 1));
      auto got = Parsed(query);
      for (const auto& [name, value] : fixed) {
        auto it = got.find(name);
        if (it == got.end() || it->second != value) abort();  // the request chose it
      }
    }
  }

  // The list file itself: each line an entry, trimmed.
  std::string list = root + "/usr/velk/etc.defaults/token.whitelist";
  if (FILE* f = fopen(list.c_str(), "w")) {
    fputs(entry.c_str(), f);
    fclose(f);
    setenv("SCRIPT_FILENAME", script.c_str(), 1);
    setenv("QUERY_STRING", query.c_str(), 1);
    CgiContext ctx{};
    VelkCgiCheckTokenWhiteList(&ctx);
  }

  std::string token = velk::RefererToken(referer.c_str());
  if (token.size() > 99 || token.find_first_of("&;#") != std::string::npos) abort();
  if (!token.empty() && referer.find(token) == std::string::npos) abort();
  return 0;
}
