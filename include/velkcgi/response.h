/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_RESPONSE_H
#define VELKCGI_RESPONSE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The response (RFC 3875 section 6): header block and redirects. Nothing here
 * flushes standard output.
 *
 * VelkCgiPrintHTTPHeader: prints every header line set with
 * VelkCgiSetHTTPHeader ("Name: value" CR LF), then a "Set-Cookie:" line per
 * outgoing cookie, then the empty line; 1, or 0 (nothing printed) when ctx is
 * NULL or the names cannot be listed. No header is added: set "Content-type"
 * yourself.
 * VelkCgiRedirect: prints only "Location: scheme://HTTP_HOST/path" and an
 * empty line (bare LF); scheme https when HTTPS is "on" or, from a trusted
 * proxy (REMOTE_ADDR in "trusted_proxies"), HTTP_X_FORWARDED_PROTO is
 * "https" (any case). HTTP_HOST is used only when it is host[:port] (RFC
 * 3986: a reg-name or IPv4 address, or an IPv6 literal in brackets; a port
 * of digits); anything else ("good@evil") is logged and left out. Without
 * a host: "Location: /path", leading "/" and "\" of path dropped. 0 when
 * ctx or path is NULL or path or HTTP_HOST holds CR or LF.
 * VelkCgiRedirectOutFrame: a complete HTML response whose script sends the
 * top window to url (plus "?" and query when query is not empty); url and
 * query are escaped for the script string. url must be a relative address
 * or an "http:" or "https:" one without control characters or a leading
 * blank; any other ("javascript:...") gives 0 and prints nothing. 0 when
 * ctx is NULL.
 * VelkCgiRedirectLogin: the top window to "/index.cgi"; reason -1 adds
 * "error=error_timeout", -3 "error=error_interrupt", and the query always
 * holds "service_type=<serviceType>".
 * VelkCgiGetBrowserType: "WinIE", "MacIE", "Safari", "Firefox" from
 * HTTP_USER_AGENT, or NULL; the text lives in a static buffer until the next
 * call. */
VELKCGI_EXPORT int VelkCgiPrintHTTPHeader(CgiContext *ctx);
VELKCGI_EXPORT int VelkCgiRedirect(CgiContext *ctx, const char *path);
VELKCGI_EXPORT int VelkCgiRedirectOutFrame(CgiContext *ctx, const char *url, const char *query);
VELKCGI_EXPORT int VelkCgiRedirectLogin(CgiContext *ctx, int reason, int serviceType);
VELKCGI_EXPORT const char *VelkCgiGetBrowserType(void);

#ifdef __cplusplus
}
#endif
#endif
