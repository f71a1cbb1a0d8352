/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_INFO_H
#define VELKCGI_INFO_H

#ifdef __cplusplus
extern "C" {
#endif

/* System settings and factory defaults, loaded once per request.
 *
 * phDef holds "/etc.defaults/VERSION" and then "/etc.defaults/velkinfo.conf"
 * (the second wins for a key in both). phInfo holds the derived keys "ver"
 * (the firmware version text) and "firmware_date", then every pair of
 * "/etc/velkinfo.conf", which may override them.
 *
 * VelkCgiLoadInfo: fills both hashes; 1 on success, 0 on failure. Calling it
 * again reads the files once more and rebuilds the derived keys.
 * VelkCgiGetInfo / VelkCgiGetDef: the value of key (owned by the context), or
 * defaultValue when ctx or key is NULL, loading fails or the key is absent.
 * Both load first when phInfo does not exist yet. */
VELKCGI_EXPORT int VelkCgiLoadInfo(CgiContext *ctx);
VELKCGI_EXPORT const char *VelkCgiGetInfo(CgiContext *ctx, const char *key,
                                          const char *defaultValue);
VELKCGI_EXPORT const char *VelkCgiGetDef(CgiContext *ctx, const char *key,
                                         const char *defaultValue);

#ifdef __cplusplus
}
#endif
#endif
