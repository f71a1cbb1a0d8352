// Internals of client address resolution, for the login code and tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"

namespace velk {

// The connection's client address after the remote-access relay has been
// taken into account (HTTP_FARLINK_TOKEN, the tunnel map); empty when
// REMOTE_ADDR is unset. GetRelayRemoteIP: the same cut into buf, an
// all-zero buf when REMOTE_ADDR is unset; nothing when buf is NULL.
std::string RelayRemoteIP();
void GetRelayRemoteIP(char* buf, int size);

// The most of a client address a session record keeps ("host") and a
// request's address is compared with: the longest address text.
inline constexpr size_t kRecordedAddrLen = 45;

// The settings file of login and address resolution.
inline constexpr const char* kLoginConf = path::kLoginConf;

// The client address VelkCgiGetRemoteIP gives, whole; nothing when
// REMOTE_ADDR is unset.
std::optional<std::string> RemoteIP();
// What VelkCgiGetRemoteIP and VelkCgiIsDeniedIP do (velkcgi/addr.h).
int GetRemoteIP(char* buf, int size);
int IsDeniedIP(const char* ip);

// The trusted proxy addresses (setting "trusted_proxies", comma separated,
// default "127.0.0.1,::1"), each in canonical text.
std::vector<std::string> TrustedProxies();

// True when addr (any text form) is one of the trusted proxies.
bool IsTrustedProxy(const char* addr);

// The addresses a request is judged by, for the deny list and for
// failed-login reports: the client the connection vouches for (what
// VelkCgiGetRemoteIP resolves: the peer itself, after the relay, or behind
// a trusted proxy the client the proxy names) and the given address (when
// not NULL or empty), each once, in canonical text when valid. The
// forwarded list names nobody else, and behind a trusted proxy that names a
// client the given address is dropped when it is a trusted proxy's.
std::vector<std::string> ClientAddresses(const char* given);

// The canonical text of a valid IPv4 or IPv6 address (inet_pton, then
// inet_ntop), or "" when text is no address. Surrounding blanks are not
// accepted; trim first.
std::string CanonicalAddr(const char* text);

}  // namespace velk
