// Client address resolution: the connection's address, forwarded-address
// headers of trusted proxies, and the remote-access relay (its token and its
// tunnels).
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cgi/addr_internal.h"
#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/platform_ptr.h"
#include "velkcgi.h"
#include "velkcgi/platform/velkplatform.h"

namespace {

constexpr const char* kSrc = "login";
constexpr const char* kDefaultTrustedProxies = "127.0.0.1,::1";

void CopyCut(char* buf, int size, const char* text) {
  if (buf != nullptr && size >= 1) snprintf(buf, static_cast<size_t>(size), "%s", text);
}

std::string Trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The elements of a comma-separated header, trimmed, in order.
std::vector<std::string> SplitList(const char* value) {
  std::vector<std::string> out;
  std::string v(value != nullptr ? value : "");
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    out.push_back(
        Trim(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The value of key in the relay's environment file, which lives in "/tmp":
// only a regular file of our own user counts, never one a link leads to,
// and a FIFO there cannot stall the request. Lines are key="value" (or
// key=value); at most size-1 characters are kept. True when found with a
// value.
bool RelayEnvValue(const char* key, char* buf, size_t size) {
  int fd = velk::OpenTrusted(velk::Fixed(velk::path::kRelayEnv).c_str());
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return false;
  }
  bool found = false;
  char line[1024];
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l = Trim(line);
    if (l.compare(0, klen, key) != 0) continue;
    std::string rest = Trim(l.substr(klen));
    if (rest.empty() || rest[0] != '=') continue;
    std::string value = Trim(rest.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    snprintf(buf, size, "%s", value.c_str());
    found = !value.empty();
  }
  fclose(f);
  return found;
}

// The relay vouches for the last element of HTTP_X_FORWARDED_FOR with a
// token: the MD5-crypt hash of that address followed by the application key,
// salted with the first 8 characters of the relay's session value. True with
// the address in candidate when the token matches.
bool RelayTokenCheck(const char* token, std::string* candidate) {
  char appKey[256] = "";
  char session[256] = "";
  if (VLIBCFileGetKeyValue(velk::Fixed(velk::path::kAppKeyConf).c_str(), "key", appKey,
                           sizeof appKey, 0) <= 0 ||
      appKey[0] == '\0') {
    return false;
  }
  if (!RelayEnvValue("session", session, sizeof session)) return false;
  const char* xff = getenv("HTTP_X_FORWARDED_FOR");
  if (xff == nullptr) return false;
  const char* comma = strrchr(xff, ',');
  const char* last = comma != nullptr ? comma + 1 : xff;
  if (comma != nullptr && *last == '\0') return false;

  char addr[64];
  if (snprintf(addr, sizeof addr, "%s", last) < 0) {
    velk::LogError("%s:%d concat string failed, len: %d errno: %d", kSrc, __LINE__, 64, errno);
    return false;
  }
  VLIBCStrTrimSpace(addr);
  if (VELKNetGetAddrType(addr) == VELK_NET_ADDR_INVALID) {
    velk::LogError("%s:%d ip format is invalid, %s", kSrc, __LINE__, addr);
    return false;
  }
  std::string message = std::string(addr) + appKey;
  char salt[32];
  if (snprintf(salt, sizeof salt, "$1$%.8s$", session) < 0) {
    velk::LogError("%s:%d compute salt failed, len: %d errno: %d", kSrc, __LINE__,
                   static_cast<int>(message.size() + 1), errno);
    return false;
  }
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hashed = crypt_r(message.c_str(), salt, &data);
  if (hashed == nullptr || hashed[0] == '*') {
    velk::LogError("%s:%d crypted failed, errno: %d", kSrc, __LINE__, errno);
    return false;
  }
  const char* dollar = strrchr(hashed, '$');
  if (dollar == nullptr || dollar[1] == '\0') return false;
  bool match = velk::ConstantTimeEqual(dollar + 1, token);
  memset(&data, 0, sizeof data);
  if (!match) {
    velk::LogError("%s:%d relay token does not match", kSrc, __LINE__);
    return false;
  }
  *candidate = addr;
  return true;
}

bool Denied(const std::string& addr) { return VELKAutoBlockIsDeniedIP(addr.c_str()) == 1; }

}  // namespace

namespace velk {

std::string CanonicalAddr(const char* text) {
  if (text == nullptr) return std::string();
  unsigned char bin[sizeof(struct in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text, bin) == 1) {
    return inet_ntop(AF_INET, bin, out, sizeof out) != nullptr ? out : "";
  }
  if (inet_pton(AF_INET6, text, bin) == 1) {
    return inet_ntop(AF_INET6, bin, out, sizeof out) != nullptr ? out : "";
  }
  return std::string();
}

std::vector<std::string> TrustedProxies() {
  // The settings are read in one pass, which also tells a key present and
  // empty (no proxy is trusted) from one that is absent (the default).
  const std::shared_ptr<VLIBC_SZHASH> pairs = cgi::LoginPairs();
  const char* list = kDefaultTrustedProxies;
  if (pairs != nullptr) {
    if (const char* value = VLIBCSzHashGetValue(pairs.get(), "trusted_proxies")) list = value;
  }
  std::vector<std::string> out;
  for (const std::string& item : SplitList(list)) {
    std::string canon = CanonicalAddr(item.c_str());
    if (!canon.empty()) out.push_back(canon);
  }
  return out;
}

bool IsTrustedProxy(const char* addr) {
  std::string canon = CanonicalAddr(addr);
  if (canon.empty()) return false;
  for (const std::string& p : TrustedProxies()) {
    if (p == canon) return true;
  }
  return false;
}

std::vector<std::string> ClientAddresses(const char* given) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& addr) {
    std::string canon = CanonicalAddr(addr.c_str());
    const std::string& key = canon.empty() ? addr : canon;
    for (const std::string& o : out) {
      if (o == key) return;
    }
    out.push_back(key);
  };
  std::string client = RemoteIP().value_or(std::string());
  bool resolved = !client.empty();
  if (resolved) add(client);
  if (given != nullptr && *given != '\0') {
    // Behind a trusted proxy the proxy's own address is no client of the
    // request it forwards; a failure reported or a block checked for it
    // would fall on everybody behind the proxy.
    const char* remote = getenv("REMOTE_ADDR");
    bool forwarded = remote != nullptr && IsTrustedProxy(remote) &&
                     (!resolved || CanonicalAddr(client.c_str()) != CanonicalAddr(remote));
    if (!(forwarded && IsTrustedProxy(given))) add(given);
  }
  return out;
}

std::optional<std::string> RemoteIP() {
  const char* remote = getenv("REMOTE_ADDR");
  const char* xff = getenv("HTTP_X_FORWARDED_FOR");
  const char* client_ip = getenv("HTTP_CLIENT_IP");
  // A request that names no other client is its peer's, whoever that is:
  // the list of trusted proxies (a settings file) is read only when it
  // could change the answer.
  if (remote != nullptr && (xff != nullptr || client_ip != nullptr) && IsTrustedProxy(remote)) {
    // Each proxy appends the address it received the request from, so the
    // elements right of the client's are written by proxies we trust and
    // everything left of it by the client: the client is the rightmost
    // element that is no trusted proxy (RFC 7239, section 7.4). An element
    // that is no address is skipped like a missing one.
    if (xff != nullptr) {
      std::vector<std::string> items = SplitList(xff);
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        std::string canon = CanonicalAddr(it->c_str());
        if (canon.empty() || IsTrustedProxy(canon.c_str())) continue;
        return canon;
      }
    }
    std::string client = CanonicalAddr(client_ip);
    if (!client.empty()) return client;
  }
  if (remote == nullptr) return std::nullopt;
  return RelayRemoteIP();
}

int GetRemoteIP(char* buf, int size) {
  std::optional<std::string> client = RemoteIP();
  if (!client) return -1;
  CopyCut(buf, size, client->c_str());
  return 0;
}

int IsDeniedIP(const char* ip) {
  for (const std::string& addr : ClientAddresses(ip)) {
    if (Denied(addr)) return 1;
  }
  return 0;
}

}  // namespace velk

extern "C" {

int VelkCgiGetRemoteIP(char* buf, int size) {
  return velk::Edge(-1, __func__, [&] { return velk::GetRemoteIP(buf, size); });
}

// When the check itself fails, the request is treated as denied.
int VelkCgiIsDeniedIP(const char* ip) {
  return velk::Edge(1, __func__, [&] { return velk::IsDeniedIP(ip); });
}

}  // extern "C"

std::string velk::RelayRemoteIP() {
  const char* port = getenv("REMOTE_PORT");
  const char* remote = getenv("REMOTE_ADDR");
  const char* token = getenv("HTTP_FARLINK_TOKEN");
  if (remote == nullptr) return std::string();
  if (token != nullptr) {
    std::string candidate;
    if (RelayTokenCheck(token, &candidate)) return candidate;
  }
  if (port != nullptr && VELKNetGetAddrType(remote) == VELK_NET_ADDR_IPV4) {
    uint32_t client = 0;
    uint16_t p = static_cast<uint16_t>(strtoul(port, nullptr, 10) & 0xFFFF);
    if (VLIBRelayServiceTunnelMapGet(inet_addr(remote), p, &client, nullptr) == 0) {
      struct in_addr in;
      in.s_addr = client;
      return inet_ntoa(in);
    }
  }
  return remote;
}

void velk::GetRelayRemoteIP(char* buf, int size) {
  if (buf == nullptr) return;
  if (getenv("REMOTE_ADDR") == nullptr) {
    if (size > 0) memset(buf, 0, static_cast<size_t>(size));
    return;
  }
  CopyCut(buf, size, RelayRemoteIP().c_str());
}
