// The request token: which token a request presents, whether it is the
// session's, and the three ways a request is excused from presenting one.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/token_internal.h"
#include "cgi/cgi.h"
#include "common/edge.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/platform_ptr.h"
#include "decode/decode.h"
#include "info/info.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "login";
constexpr size_t kTokenBuf = 100;
constexpr size_t kWhiteListPiece = 1024;

// The decision of VelkCgiIsTokenEnable, made once per process: a CGI
// process serves one request, so this belongs to that request.
int g_token_decided = 0;
int g_token_enabled = 0;

// Calls fn(item) for every non-empty item of a comma-separated list; stops
// and returns true when fn does. False also when the list cannot be split.
template <typename Fn>
bool AnyListItem(const char* text, Fn fn) {
  velk::ListPtr list(VLIBCSzListAlloc(256));
  if (list == nullptr) return false;
  bool hit = false;
  if (velk::SplitInto(text, ",", &list) >= 0 && list != nullptr) {
    for (int i = 0; i < list->nItem && !hit; ++i) {
      const char* item = list->pszItem[i];
      if (item != nullptr && item[0] != '\0') hit = fn(item);
    }
  }
  return hit;
}

}  // namespace

namespace velk {

std::string RefererToken(const char* referer) {
  if (referer == nullptr) return std::string();
  static constexpr char kKey[] = "VelkToken=";
  // Only the first occurrence counts, and only as a query parameter of its
  // own: "?VelkToken=" or "&VelkToken=".
  const char* at = strstr(referer, kKey);
  if (at == nullptr || at == referer || (at[-1] != '?' && at[-1] != '&')) return std::string();
  const char* value = at + sizeof kKey - 1;
  return std::string(value, std::min(strcspn(value, "&;#"), kTokenBuf - 1));
}

bool WhiteListEntryMatches(const char* entry, const char* script, const char* query,
                           const char* method) {
  std::string_view e(entry);
  size_t qmark = e.find('?');
  // The script part must name this very script: a prefix test would let
  // "a.cgi" excuse "a.cgi2".
  if (e.substr(0, qmark) != script) return false;
  if (qmark == std::string_view::npos) return true;

  // An entry with a query excuses only requests that cannot change
  // anything through it: GET and HEAD (RFC 7231, 4.2.1 safe methods).
  if (method == nullptr || (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0))
    return false;
  std::string_view want = e.substr(qmark + 1);
  std::string_view q(query != nullptr ? query : "");
  if (q.substr(0, want.size()) != want) return false;
  std::string_view rest = q.substr(want.size());
  if (!rest.empty() && rest[0] != '&') return false;

  // The entry's parameters must not be given again later in the query,
  // where a second value would replace the listed one.
  std::vector<std::string_view> names;
  for (size_t start = 0; start <= want.size();) {
    size_t amp = want.find('&', start);
    std::string_view pair = want.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!pair.empty()) names.push_back(pair.substr(0, pair.find('=')));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  for (size_t start = 0; start < rest.size();) {
    size_t amp = rest.find('&', start);
    std::string_view pair = rest.substr(start, amp == std::string_view::npos ? amp : amp - start);
    std::string_view name = pair.substr(0, pair.find('='));
    for (std::string_view n : names) {
      if (name == n) return false;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return true;
}

}  // namespace velk

namespace velk::auth {

int IsTokenEnable(CgiContext* ctx) {
  if (ctx == nullptr || g_token_decided == 1) return g_token_enabled;
  std::string token;
  std::optional<std::string> sid = cgi::InCookie(ctx, "id");
  if (sid) {
    std::optional<std::string> stored =
        velk::session::RecordValue(velk::session::Store(ctx), *sid, velk::session::Key::kVelkToken);
    // The option takes the first kTokenBuf - 1 bytes of the stored token.
    if (stored) token = stored->substr(0, kTokenBuf - 1);
    if (stored && token != velk::kNoToken) g_token_enabled = 1;
  }
  if (g_token_enabled == 0) {
    const char* ask = cgi::GetRequestParam(ctx, "enable_velk_token", "no");
    if (ask != nullptr && strcasecmp(ask, "yes") == 0) {
      g_token_enabled = 1;
    } else {
      token = velk::kNoToken;
    }
  }
  cgi::SetSzOption(ctx, VELKCGI_OPT_VELKTOKEN, token.c_str());
  g_token_decided = 1;
  return g_token_enabled;
}

std::optional<std::string> RequestToken(CgiContext* ctx, size_t most) {
  const char* header = getenv("HTTP_X_VELK_TOKEN");
  const char* param = cgi::GetRequestParam(ctx, "VelkToken", nullptr);
  const std::string referer = velk::RefererToken(getenv("HTTP_REFERER"));
  if (header == nullptr && param == nullptr && referer.empty()) return std::nullopt;

  const char* chosen = referer.c_str();
  if (header != nullptr && header[0] != '\0') {
    chosen = header;
  } else if (param != nullptr && param[0] != '\0') {
    chosen = param;
  }
  std::string token = chosen;
  if (token.empty() || token.size() > most) {
    velk::LogError("%s:%d VelkCgiGetRequestToken Fail!", kSrc, __LINE__);
    return std::nullopt;
  }
  // Every place the request used must carry the same token; a present but
  // empty header therefore fails.
  if (header != nullptr && token != header) {
    velk::LogError("%s:%d VelkCgiGetRequestToken Fail!", kSrc, __LINE__);
    return std::nullopt;
  }
  if (param != nullptr && token != param) {
    velk::LogError("%s (%d) VelkCgiGetRequestToken Fail!", kSrc, __LINE__);
    return std::nullopt;
  }
  if (!referer.empty() && token != referer) {
    velk::LogError("%s (%d) VelkCgiGetRequestToken Fail!", kSrc, __LINE__);
    return std::nullopt;
  }
  velk::decode::DecodeRequestValue(token.data());
  token.resize(strlen(token.c_str()));
  return token;
}

int GetRequestToken(CgiContext* ctx, char* buf, int size) {
  if (buf == nullptr || size < 1) return 0;
  // A token cut by buf would be another token: one that does not fit fails.
  std::optional<std::string> token = RequestToken(ctx, static_cast<size_t>(size) - 1);
  if (!token) return 0;
  memset(buf, 0, static_cast<size_t>(size));
  snprintf(buf, static_cast<size_t>(size), "%s", token->c_str());
  return 1;
}

int RefererMatch(const char* pattern) {
  // No referer pattern invalidates a token.
  (void)pattern;
  return 0;
}

int IsTokenValid(CgiContext* ctx, const char* sid) {
  const char* patterns = info::GetDef(ctx, "token_invalid_referer", nullptr);
  if (patterns != nullptr && patterns[0] != '\0' &&
      AnyListItem(patterns, [](const char* p) { return RefererMatch(p) != 0; })) {
    return 0;
  }
  if (sid == nullptr || sid[0] == '\0') return 0;
  std::optional<std::string> token = RequestToken(ctx, kTokenBuf - 1);
  if (!token) return 0;
  // Compared in constant time: response times must not tell a client how
  // much of a guessed token was right.
  const char* own = cgi::GetOption(ctx, VELKCGI_OPT_VELKTOKEN, nullptr);
  return own != nullptr && velk::ConstantTimeEqual(own, token->c_str()) ? 1 : 0;
}

int CheckTokenWhiteList(CgiContext* ctx) {
  const char* script = getenv("SCRIPT_FILENAME");
  if (ctx == nullptr || script == nullptr) return 0;
  const char* query = getenv("QUERY_STRING");
  const char* method = getenv("REQUEST_METHOD");
  FILE* f = fopen(velk::Fixed(velk::path::kTokenWhiteList).c_str(), "re");
  if (f == nullptr) return 0;
  int hit = 0;
  char line[kWhiteListPiece];
  while (hit == 0 && fgets(line, sizeof line, f) != nullptr) {
    if (VLIBCStrTrim(line) < 0 || line[0] == '\0') continue;
    if (velk::WhiteListEntryMatches(line, script, query, method)) hit = 1;
  }
  fclose(f);
  return hit;
}

int IsUserAgentValid(CgiContext* ctx) {
  const char* agent = getenv("HTTP_USER_AGENT");
  if (agent == nullptr) return 0;
  const char* fragments = info::GetDef(ctx, "token_valid_user_agent", nullptr);
  if (fragments == nullptr || fragments[0] == '\0') return 0;
  return AnyListItem(fragments, [agent](const char* f) { return strstr(agent, f) != nullptr; }) ? 1
                                                                                                : 0;
}

}  // namespace velk::auth

extern "C" int VelkCgiIsTokenEnable(CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::auth::IsTokenEnable(ctx); });
}

extern "C" int VelkCgiGetRequestToken(CgiContext* ctx, char* buf, int size) {
  return velk::Edge(0, __func__, [&] { return velk::auth::GetRequestToken(ctx, buf, size); });
}

extern "C" int VelkCgiRefererMatch(const char* pattern) {
  return velk::Edge(0, __func__, [&] { return velk::auth::RefererMatch(pattern); });
}

extern "C" int VelkCgiIsTokenValid(CgiContext* ctx, const char* sid) {
  return velk::Edge(0, __func__, [&] { return velk::auth::IsTokenValid(ctx, sid); });
}

extern "C" int VelkCgiCheckTokenWhiteList(CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::auth::CheckTokenWhiteList(ctx); });
}

extern "C" int VelkCgiIsUserAgentValid(CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::auth::IsUserAgentValid(ctx); });
}
