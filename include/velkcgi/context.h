/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_CONTEXT_H
#define VELKCGI_CONTEXT_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- context life cycle ----------------------------------------------------
 * A CGI program keeps one zeroed CgiContext for its request:
 *   CgiContext ctx = {0};
 *   VelkCgiInit("/path/of/the/program", &ctx);
 *   ... the other families ...
 *   VelkCgiFree(&ctx);
 * A failed VelkCgiInit still leaves a context to pass to VelkCgiFree. */

/* Reads the session time-out from the platform and the "skip_checksrcip"
 * switch ("yes" exactly) of /etc/velkinfo.conf, then VelkCgiInitEx with the
 * store "current.users". */
VELKCGI_EXPORT int VelkCgiInit(const char *appDir, CgiContext *ctx);
/* Zeroes ctx (without freeing: call it on a zeroed or freed context only),
 * makes sure the session directory exists (created owner-only), refuses it
 * (0) unless it is a directory of the effective user, not reached through a
 * link, that group and others cannot write, sets the "P3P" header and calls
 * VelkCgiSetSessionParam. */
VELKCGI_EXPORT int VelkCgiInitEx(CgiContext *ctx, int timeout, int skipCheckIp, const char *appName,
                                 const char *appDir);
/* Sets option "app" to appName, then VelkCgiSetSessionParamEx with the store
 * "current.users" (whatever appName is). */
VELKCGI_EXPORT int VelkCgiSetSessionParam(CgiContext *ctx, int timeout, int skipCheckIp,
                                          const char *appName, const char *appDir);
/* (Re)builds the session paths of the store storeName, szAppDir, nTimeout (a
 * negative time-out becomes 15) and bSkipCheckIp. */
VELKCGI_EXPORT int VelkCgiSetSessionParamEx(CgiContext *ctx, int timeout, int skipCheckIp,
                                            const char *storeName, const char *appDir);
/* Frees what ctx holds and zeroes it; NULL is ignored. */
VELKCGI_EXPORT void VelkCgiFree(CgiContext *ctx);

/* ---- per-request options -----------------------------------------------------
 * Eleven options, kept as text in phOption under their names. The value
 * argument of VelkCgiSetOption is an int for REMEMBER, SKIP_CHECK_IP,
 * USER_TYPE and DURATION, an unsigned int for UID and GID, and a
 * const char * for the others. */
#define VELKCGI_OPT_REMEMBER 0      /* "remember"    "%d" */
#define VELKCGI_OPT_SKIP_CHECK_IP 1 /* "skipCheckIp" "%d" */
#define VELKCGI_OPT_VELKTOKEN 2     /* "velktoken"   "%s" */
#define VELKCGI_OPT_USER_TYPE 3     /* "userType"    "%d" */
#define VELKCGI_OPT_UID 4           /* "uid"         "%u" */
#define VELKCGI_OPT_GID 5           /* "gid"         "%u" */
#define VELKCGI_OPT_WEBAPI 6        /* "webapi"      "%s" */
#define VELKCGI_OPT_APP 7           /* "app"         "%s" */
#define VELKCGI_OPT_HOST 8          /* "host"        "%s" */
#define VELKCGI_OPT_EXTRA 9         /* "extra"       "%s" */
#define VELKCGI_OPT_DURATION 10     /* "duration"    "%d" */
#define VELKCGI_OPT_COUNT 11

/* Stores a copy of text as option index (0 to 10). */
VELKCGI_EXPORT int VelkCgiSetSzOption(CgiContext *ctx, unsigned int index, const char *text);
/* Formats the one value argument by the option's text form (cut to 1023
 * characters) and stores it. */
VELKCGI_EXPORT int VelkCgiSetOption(CgiContext *ctx, unsigned int index, ...);
/* The option's text (owned by ctx), or defaultText when it is unset. */
VELKCGI_EXPORT const char *VelkCgiGetOption(CgiContext *ctx, unsigned int index,
                                            const char *defaultText);
/* 1 when the option is set and equals text exactly, else 0. */
VELKCGI_EXPORT int VelkCgiCheckOption(CgiContext *ctx, unsigned int index, const char *text);
/* The index of the option's key in the session record, -1 above 10. */
VELKCGI_EXPORT int VelkCgiOptionToCurIndex(unsigned int index);

/* ---- response header lines (printed by VelkCgiPrintHTTPHeader) ----------------- */
VELKCGI_EXPORT int VelkCgiSetHTTPHeader(CgiContext *ctx, const char *name, const char *value);

/* ---- lock helpers ----------------------------------------------------------------
 * An exclusive flock(2) on the file at path (created owner-only when absent),
 * tried timeoutMs / 100 + 1 times, 100 ms apart. The descriptor (0 or more)
 * on success, -1 when the lock could not be taken in time, -2 when path is
 * NULL, timeoutMs negative or the file cannot be opened. The library's own
 * writers pass 60000. */
VELKCGI_EXPORT int VelkCgiBeginCriticalSection(const char *path, int timeoutMs);
/* Closes fd, which releases the lock: close's result, -1 for a negative fd. */
VELKCGI_EXPORT int VelkCgiEndCriticalSection(int fd);

#ifdef __cplusplus
}
#endif
#endif
