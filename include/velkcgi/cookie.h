/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_COOKIE_H
#define VELKCGI_COOKIE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Cookies (RFC 6265) and the combined request lookup.
 *
 * VelkCgiLoadInCookies: parses HTTP_COOKIE into ctx->phInCookie (values
 * decoded); 1, or 0 on failure or when there is nothing to parse. Lookups do
 * not load: call it first. A later cookie of a name replaces an earlier
 * one, but two different session cookies "id" leave the request without a
 * session (a cookie planted from a sibling host comes last).
 * VelkCgiGetInCookies: the incoming cookie's value (owned by the context) or
 * defaultValue.
 * VelkCgiSetCookies: stores one outgoing cookie, printed by
 * VelkCgiPrintHTTPHeader as "Set-Cookie: name=value;expires=...;path=...;
 * domain=...;secure" (at most 255 characters after "name="). name: ASCII
 * letters, digits, "_" and "-". expireMinutes > 0: expires that many minutes
 * after now (or after the request parameter "client_time", seconds since
 * 1970, when it is positive); 0: a session cookie; < 0: already expired.
 * path and domain may be NULL; one holding ";" or a control character
 * (CR, LF, ...) is refused, and so is a cookie whose whole text would not
 * fit in 255 characters (nothing is cut: nothing is stored). 1 or 0.
 * The session cookie "id" that a login sets also carries ";secure" when the
 * request came over HTTPS (HTTPS "on", or X-Forwarded-Proto "https" from a
 * trusted proxy), then ";HttpOnly" and ";SameSite=Lax" as the settings
 * "session_cookie_httponly" ("yes", "no") and "session_cookie_samesite"
 * ("lax", "strict", "off") of "/usr/velk/etc/login.conf" say (defaults
 * "yes" and "lax").
 * VelkCgiDelCookies: an expired, empty cookie of that name.
 * VelkCgiURLEncode: percent-encodes every byte but letters, digits, "-", "."
 * and "_" into dst (dstSize bytes, NUL included); 0 when all of src fitted,
 * -1 otherwise (src NULL or empty, dst NULL, dstSize 0 or below, or cut).
 * VelkCgiGetRequestParam: name among the request parameters (GET requests
 * only; a non-NULL default then always ends the lookup), the incoming
 * cookies, then the query string; else defaultValue. The result is owned by
 * the context. A query hit is kept in ctx->phInCookie under "=" and the
 * name, never under the name itself: VelkCgiGetInCookies (and so the
 * session lookup of the cookie "id") never sees the query's values. */
VELKCGI_EXPORT int VelkCgiLoadInCookies(CgiContext *ctx);
VELKCGI_EXPORT const char *VelkCgiGetInCookies(CgiContext *ctx, const char *name,
                                               const char *defaultValue);
VELKCGI_EXPORT int VelkCgiSetCookies(CgiContext *ctx, const char *name, const char *value,
                                     int expireMinutes, const char *path, const char *domain,
                                     int secure);
VELKCGI_EXPORT int VelkCgiDelCookies(CgiContext *ctx, const char *name, const char *path,
                                     const char *domain);
VELKCGI_EXPORT int VelkCgiURLEncode(const char *src, char *dst, int dstSize);
VELKCGI_EXPORT const char *VelkCgiGetRequestParam(CgiContext *ctx, const char *name,
                                                  const char *defaultValue);

#ifdef __cplusplus
}
#endif
#endif
