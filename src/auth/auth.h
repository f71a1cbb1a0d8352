// The authorization check and the request token inside the library
// (include/velkcgi/auth.h and token.h, without the C edge).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "velkcgi.h"

namespace velk::auth {

int IsAuthorizedEx(CgiContext* ctx, const char* sid, char* user, int size, const AuthRequest* req,
                   const char* app);
int IsAuthorized(CgiContext* ctx, char* user, int size, const AuthRequest* req, int service);

int IsTokenEnable(CgiContext* ctx);
// The token the request presents (the header X-VELK-TOKEN, the parameter
// "VelkToken", the referer's query), percent-decoded once the places were
// compared. Nothing when it presents none, or (logged) when a place that
// is there disagrees or the token, as written, is empty or longer than
// most bytes.
std::optional<std::string> RequestToken(CgiContext* ctx, size_t most);
int GetRequestToken(CgiContext* ctx, char* buf, int size);
int RefererMatch(const char* pattern);
int IsTokenValid(CgiContext* ctx, const char* sid);
int CheckTokenWhiteList(CgiContext* ctx);
int IsUserAgentValid(CgiContext* ctx);

}  // namespace velk::auth
