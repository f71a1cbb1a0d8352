/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_PARAMS_H
#define VELKCGI_PARAMS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Request parameters (RFC 3875: QUERY_STRING, or the body on standard input
 * for POST), decoded and kept in ctx->phParam, loaded on the first lookup.
 *
 * VelkCgiGetGETParamLine: a new buffer (65536 bytes) with QUERY_STRING, cut
 * to 65534 characters, with an encrypted field decrypted in place; NULL when
 * QUERY_STRING is unset or memory runs out. The caller frees it.
 * VelkCgiGetParamLine: the raw parameter line of the request: the query for
 * GET and HEAD, else the body (CONTENT_LENGTH bytes read from standard
 * input); NULL when CONTENT_LENGTH is unset. The caller frees it.
 * VelkCgiLoadCGIParam: fills phParam from the request; 1 or 0.
 * VelkCgiGetCGIParam: the value of name (owned by the context) or
 * defaultValue; loads the request first while phParam does not exist.
 * VelkCgiSetCGIParam: sets name (not NULL, not empty) to a copy of value;
 * 1 or 0. Setting any parameter before the first lookup means the request
 * itself is never read.
 * VelkCgiParseCGIParam: parses the caller's line ("a=1&b=2") into phParam,
 * modifying it; 0 when ctx or line is NULL, else 1.
 *
 * Bounds of a POST parameter body (not of uploads), settings of
 * "/usr/velk/etc/login.conf": "form_body_max_bytes" (default 1048576): a
 * longer CONTENT_LENGTH is not read at all; "form_body_timeout" (seconds,
 * default 60): the whole body must arrive within it; "form_body_max_params"
 * (default 10000): a body of more pairs is not loaded. A refused body is
 * logged and treated like one that arrived short: the parameters are those
 * of the query of HTTP_REFERER, or none (VelkCgiLoadCGIParam fails; the
 * line of VelkCgiGetParamLine holds what arrived). The memory used follows
 * the bytes that arrived, not CONTENT_LENGTH.
 * VelkCgiParamBodyRefused: why the last read of a POST body was refused:
 * VELKCGI_BODY_OK (0, not refused), VELKCGI_BODY_TOO_LARGE (1: too many
 * bytes or parameters; answer 413) or VELKCGI_BODY_TOO_SLOW (2: the
 * deadline passed; answer 408). Process-wide, reset by each body read. */
#define VELKCGI_BODY_OK 0
#define VELKCGI_BODY_TOO_LARGE 1
#define VELKCGI_BODY_TOO_SLOW 2
VELKCGI_EXPORT char *VelkCgiGetGETParamLine(void);
VELKCGI_EXPORT char *VelkCgiGetParamLine(void);
VELKCGI_EXPORT int VelkCgiLoadCGIParam(CgiContext *ctx);
VELKCGI_EXPORT const char *VelkCgiGetCGIParam(CgiContext *ctx, const char *name,
                                              const char *defaultValue);
VELKCGI_EXPORT int VelkCgiSetCGIParam(CgiContext *ctx, const char *name, const char *value);
VELKCGI_EXPORT int VelkCgiParseCGIParam(CgiContext *ctx, char *line);
VELKCGI_EXPORT int VelkCgiParamBodyRefused(void);

#ifdef __cplusplus
}
#endif
#endif
