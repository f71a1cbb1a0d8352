// The authorization check and the request token inside the library
// (include/velkcgi/auth.h and token.h, without the C edge).
#pragma once

#include "velkcgi.h"

namespace velk::auth {

int IsAuthorizedEx(CgiContext* ctx, const char* sid, char* user, int size, const AuthRequest* req,
                   const char* app);
int IsAuthorized(CgiContext* ctx, char* user, int size, const AuthRequest* req, int service);

int IsTokenEnable(CgiContext* ctx);
int GetRequestToken(CgiContext* ctx, char* buf, int size);
int RefererMatch(const char* pattern);
int IsTokenValid(CgiContext* ctx, const char* sid);
int CheckTokenWhiteList(CgiContext* ctx);
int IsUserAgentValid(CgiContext* ctx);

}  // namespace velk::auth
