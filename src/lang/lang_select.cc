// The language of a request: a relay's language header, the system setting,
// the browser's Accept-Language and the signed-in user's own setting.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "common/edge.h"
#include "common/paths.h"
#include "common/platform_ptr.h"
#include "common/raii.h"
#include "info/info.h"
#include "lang/lang.h"
#include "lang/lang_code.h"
#include "velkcgi.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::lang {
namespace {

constexpr int kSupplangSelectSize = 128;
constexpr int kSupplangRequestSize = 1024;
constexpr size_t kAcceptLanguageSize = 128;
constexpr int kPrefDirSize = 1024;
constexpr const char* kUserSettings = "usersettings";
// The user's code follows this marker on the first line of "usersettings".
constexpr std::string_view kPersonalMarker = "\"Personal\":{\"lang\":\"";

// The user's code lives here between calls (the result points into it).
char g_user_lang[4];

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// "x or x-": the token is x, or x followed by "-" and a subtag, without regard to case.
bool IsLanguageOrSubtag(std::string_view token, std::string_view x) {
  return EqualsNoCase(token, x) ||
         (StartsNoCase(token, x) && token.size() > x.size() && token[x.size()] == '-');
}

// (The names are stored in the table, not pointed to: a table of pointers
// is relocated, and its page written, in every process that loads the library.)
struct PlainRow {
  char tag[3];
  char code[4];
};

// The rows after the two Chinese ones and before Portuguese, then the rest, in
// the order the table is tried.
constexpr PlainRow kRowsBeforePortuguese[] = {
    {"en", "enu"}, {"de", "ger"}, {"ja", "jpn"}, {"ko", "krn"},
    {"es", "spn"}, {"fr", "fre"}, {"it", "ita"},
};
constexpr PlainRow kRowsAfterPortuguese[] = {
    {"hu", "hun"}, {"tr", "trk"}, {"ru", "rus"}, {"da", "dan"}, {"sv", "sve"}, {"no", "nor"},
    {"nb", "nor"}, {"nn", "nor"}, {"nl", "nld"}, {"pl", "plk"}, {"cs", "csy"},
};

// The code of the first row that matches the language tag, or nullptr.
const char* CodeForTag(std::string_view tag) {
  // "zh-Hant" is matched with its case as written: browsers send the script
  // subtag capitalised (RFC 5646 2.1.1), and "ZH-HANT" falls to the next row.
  if (tag.substr(0, 7) == "zh-Hant" || EqualsNoCase(tag, "zh-tw") || EqualsNoCase(tag, "zh-hk") ||
      EqualsNoCase(tag, "zh-mo"))
    return "cht";
  if (StartsNoCase(tag, "zh")) return "chs";
  for (const PlainRow& row : kRowsBeforePortuguese)
    if (IsLanguageOrSubtag(tag, row.tag)) return row.code;
  if (StartsNoCase(tag, "pt-br")) return "ptb";
  if (IsLanguageOrSubtag(tag, "pt")) return "ptg";
  for (const PlainRow& row : kRowsAfterPortuguese)
    if (IsLanguageOrSubtag(tag, row.tag)) return row.code;
  return nullptr;
}

// Optional white space around list elements (RFC 7231 7.1.4, 5.3.5).
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using ListPtr = velk::ListPtr;
using FilePtr = velk::UniqueFile;

// Opens the user's "usersettings" for reading, or returns nullptr. Only a
// regular file is read (a FIFO there would block the request). The "/tmp"
// fallback can be written by every local user, so there the file must also be
// the effective user's own and is opened without following a link.
FilePtr OpenUserSettings(const std::string& dir, bool shared_tmp) {
  std::string path = dir + "/" + kUserSettings;
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (shared_tmp ? O_NOFOLLOW : 0);
  int fd = open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (shared_tmp && st.st_uid != geteuid())) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) close(fd);
  return FilePtr(f);
}

// The user's own code from the first line of the settings file, or nullptr
// when there is none, it is "def", or it is not a code.
const char* UserLang(const char* user) {
  char dir[kPrefDirSize] = {0};
  bool shared_tmp = VELKUserPreferenceDirGet(user, dir, sizeof dir) < 0;
  std::string base = shared_tmp ? Fixed(path::kTmpDir) : std::string(dir);
  FilePtr file = OpenUserSettings(base, shared_tmp);
  if (file == nullptr) return nullptr;

  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0 || st.st_size < 1 || st.st_size > INT32_MAX)
    return nullptr;
  std::unique_ptr<char[]> line(new (std::nothrow) char[static_cast<size_t>(st.st_size)]);
  if (line == nullptr) return nullptr;
  if (fgets(line.get(), static_cast<int>(st.st_size), file.get()) == nullptr) return nullptr;

  const char* mark = strstr(line.get(), kPersonalMarker.data());
  if (mark == nullptr) return nullptr;
  const char* code = mark + kPersonalMarker.size();
  size_t n = strnlen(code, 3);
  memcpy(g_user_lang, code, n);
  g_user_lang[n] = '\0';
  if (strcmp(g_user_lang, "def") == 0 || !IsLangCode(g_user_lang)) return nullptr;
  return g_user_lang;
}

// The relay's language header when it names a supported code, else nullptr.
const char* RelayLang() {
  const char* relay = getenv("HTTP_X_VELK_RELAY_LANGUAGE");
  if (relay == nullptr || strlen(relay) != 3 || strchr(relay, ',') != nullptr) return nullptr;
  if (!IsLangCode(relay)) return nullptr;
  std::string supplang;
  if (!ReadSupportedLangs(kSupplangRequestSize, &supplang) || !IsSupported(supplang, relay))
    return nullptr;
  return relay;
}

}  // namespace

const char* SelectBrowserLang() {
  std::string supplang;
  if (!ReadSupportedLangs(kSupplangSelectSize, &supplang)) return nullptr;
  const char* header = getenv("HTTP_ACCEPT_LANGUAGE");
  if (header == nullptr) return nullptr;

  std::string copy(header, strnlen(header, kAcceptLanguageSize - 1));
  ListPtr tokens(VLIBCSzListAlloc(512));
  if (tokens == nullptr) return nullptr;
  int n = velk::SplitInto(copy.c_str(), ",;", &tokens);
  if (n <= 0 || tokens == nullptr) return nullptr;

  // Quality values ("q=0.8") are tokens of their own and match no row.
  for (int i = 0; i < tokens->nItem; ++i) {
    const char* code = CodeForTag(TrimBlanks(tokens->pszItem[i]));
    if (code != nullptr && IsSupported(supplang, code)) return code;
  }
  return nullptr;
}

namespace {

// The system's choice: the "language" setting, or the browser's when the
// setting is empty or "def". A setting that is no code counts as absent.
const char* SystemLang(CgiContext* ctx) {
  const char* lang = info::GetInfo(ctx, "language", "enu");
  if (lang == nullptr || lang[0] == '\0' || strcmp(lang, "def") == 0) {
    const char* browser = SelectBrowserLang();
    return browser != nullptr ? browser : "enu";
  }
  return IsLangCode(lang) ? lang : "enu";
}

}  // namespace

const char* RequestLang(CgiContext* ctx) {
  if (ctx == nullptr) return nullptr;
  if (const char* relay = RelayLang()) return relay;
  const char* lang = SystemLang(ctx);
  const char* user = getenv("USERNAME");
  if (user == nullptr) return lang;
  const char* own = UserLang(user);
  return own != nullptr ? own : lang;
}

}  // namespace velk::lang

extern "C" {

const char* VelkCgiSelectDefLang(void) {
  return velk::Edge<const char*>(nullptr, __func__, [] { return velk::lang::SelectBrowserLang(); });
}

const char* VelkCgiGetDefaultLang(void) {
  return velk::Edge<const char*>("enu", __func__, [] {
    const char* lang = velk::lang::SelectBrowserLang();
    return lang != nullptr ? lang : "enu";
  });
}

const char* VelkCgiGetLang(CgiContext* ctx) {
  return velk::Edge<const char*>(nullptr, __func__, [&] { return velk::lang::RequestLang(ctx); });
}

}  // extern "C"
