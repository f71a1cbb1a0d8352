/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_TOKEN_H
#define VELKCGI_TOKEN_H

#ifdef __cplusplus
extern "C" {
#endif

/* The request token of a session ("X-VELK-TOKEN"). A session whose token is
 * "--------" has none. A request presents its token in the header
 * X-VELK-TOKEN, the request parameter "VelkToken" or the referer's query
 * ("...?VelkToken=..." or "...&VelkToken=..."); every place present must
 * agree. All results are int. */

/* 1 when the current session uses a token or the request asks for one
 * ("enable_velk_token=yes"), else 0. Decided once per process, on the first
 * call with a context, which also sets the option velktoken. A NULL ctx only
 * returns the decision made so far. */
VELKCGI_EXPORT int VelkCgiIsTokenEnable(CgiContext *ctx);
/* 1 with the request's token, URL-decoded, in buf; 0 when the request
 * presents none or its places disagree. */
VELKCGI_EXPORT int VelkCgiGetRequestToken(CgiContext *ctx, char *buf, int size);
/* 1 when the request's token equals the option velktoken. */
VELKCGI_EXPORT int VelkCgiIsTokenValid(CgiContext *ctx, const char *sid);
/* 1 when the request is exempt by an entry of the token white list
 * "/usr/velk/etc.defaults/token.whitelist": an entry "script" exempts that
 * script (SCRIPT_FILENAME, exactly) with any query; "script?a=1&b=2" exempts
 * GET and HEAD requests of that script whose query starts with those
 * parameters, followed by "&" or its end, and names none of them again. */
VELKCGI_EXPORT int VelkCgiCheckTokenWhiteList(CgiContext *ctx);
/* 1 when HTTP_USER_AGENT contains one of the comma-separated fragments of
 * the default "token_valid_user_agent". */
VELKCGI_EXPORT int VelkCgiIsUserAgentValid(CgiContext *ctx);
/* Referer patterns ("token_invalid_referer") invalidate no token: always 0. */
VELKCGI_EXPORT int VelkCgiRefererMatch(const char *pattern);

#ifdef __cplusplus
}
#endif
#endif
