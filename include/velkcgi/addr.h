/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_ADDR_H
#define VELKCGI_ADDR_H

#ifdef __cplusplus
extern "C" {
#endif

/* The client's address (IPv4 dotted or IPv6 text; buffers of 46 to 65
 * bytes, results cut to fit and terminated).
 *
 * VelkCgiGetRemoteIP: REMOTE_ADDR, or, when the connection comes from a
 * trusted proxy (setting "trusted_proxies" of "/usr/velk/etc/login.conf",
 * default "127.0.0.1,::1"), the rightmost element of HTTP_X_FORWARDED_FOR
 * that is a valid address and no trusted proxy, else HTTP_CLIENT_IP when it
 * is a valid address. A connection from the remote-access relay is
 * resolved to the client it vouches for (HTTP_FARLINK_TOKEN) or tunnels.
 * 0 when an address was written; -1 when the request names none (buf
 * untouched).
 *
 * VelkCgiIsDeniedIP: 1 when the client the connection vouches for (the
 * address VelkCgiGetRemoteIP resolves) or ip is on the auto-block deny
 * list; else 0. Other elements of HTTP_X_FORWARDED_FOR are not consulted,
 * and behind a trusted proxy that names a client, the proxy's own address
 * is not either (ip included). */
VELKCGI_EXPORT int VelkCgiGetRemoteIP(char *buf, int size);
VELKCGI_EXPORT int VelkCgiIsDeniedIP(const char *ip);

#ifdef __cplusplus
}
#endif
#endif
