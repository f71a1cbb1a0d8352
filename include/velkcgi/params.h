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
 * modifying it; 0 when ctx or line is NULL, else 1. */
VELKCGI_EXPORT char *VelkCgiGetGETParamLine(void);
VELKCGI_EXPORT char *VelkCgiGetParamLine(void);
VELKCGI_EXPORT int VelkCgiLoadCGIParam(CgiContext *ctx);
VELKCGI_EXPORT const char *VelkCgiGetCGIParam(CgiContext *ctx, const char *name,
                                              const char *defaultValue);
VELKCGI_EXPORT int VelkCgiSetCGIParam(CgiContext *ctx, const char *name, const char *value);
VELKCGI_EXPORT int VelkCgiParseCGIParam(CgiContext *ctx, char *line);

#ifdef __cplusplus
}
#endif
#endif
