/* Part of velkcgi.h; include that header instead.
 *
 * Process identity and share privilege caches of directory users.
 * - Ids: the lookups return the id, or (uid_t)-1 / (gid_t)-1 when there is
 *   none. A user name with a backslash is a Windows domain user, whose ids
 *   come from the session record (sid: the session cookie "id").
 * - Switches return 0 when the process holds the wanted ids (read back after
 *   the change) and -1 otherwise, with the ids as they were. A switch to an
 *   ordinary user sets the user's supplementary groups, then the gid, then
 *   the uid. Members of the administrators' group become uid 0 (real,
 *   effective and saved). A switch that finds the ids already as wanted
 *   changes nothing and returns 0.
 * - Share privileges: 1 read-only, 2 read-write, 4 no access. A cache key names
 *   one cache file under /tmp; it may not contain "/" and must fit the path
 *   limit (38 characters for LDAP, 36 for domain users).
 * - Share lists belong to the caller (VLIBCSzListFree).
 */
#ifndef VELKCGI_IDENTITY_H
#define VELKCGI_IDENTITY_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- uid and gid ---------------------------------------------------------------- */
VELKCGI_EXPORT uid_t VelkCgiUIDGet(const char *sid, const char *user);
VELKCGI_EXPORT gid_t VelkCgiGIDGet(const char *sid, const char *user);
VELKCGI_EXPORT uid_t VelkCgiDomUidGet(const char *sid);
VELKCGI_EXPORT gid_t VelkCgiDomGidGet(const char *sid);
/* For good: the user's groups, real/effective/saved gid and uid
 * (administrators: uid 0 only). */
VELKCGI_EXPORT int VelkCgiUidSet(const char *sid, const char *user);
/* The user's groups, effective gid and uid; real and saved ids stay, so a
 * later switch may come back (administrators: uid 0, and root's own groups
 * and effective gid when coming back from a user). */
VELKCGI_EXPORT int VelkCgiEUidSet(const char *sid, const char *user);
/* The user's groups and real/effective/saved gid; the uid is untouched. */
VELKCGI_EXPORT int VelkCgiGidSet(const char *sid, const char *user);
/* The user's groups and effective gid. */
VELKCGI_EXPORT int VelkCgiEGidSet(const char *sid, const char *user);

/* ---- share privilege caches: LDAP users ----------------------------------------- */
/* The names of the shares user may use (writableOnly: read-write ones only),
 * uncached; sorted (case-insensitively) when sort is non-zero; NULL on
 * failure. The first argument is ignored. */
VELKCGI_EXPORT struct VLIBCSzList *VelkCgiLDAPValidShareGen(void *reserved, const char *user,
                                                            int sort, int writableOnly);
/* Writes the cache of user under key. 0 success, -1 failure. */
VELKCGI_EXPORT int VelkCgiLDAPValidShareWrite(const char *user, const char *key);
/* *priv: 1, 2 or 4 for share, through the cache (built when missing, or
 * computed from another state of the share database or for another user).
 * 0 success, -1 failure. */
VELKCGI_EXPORT int VelkCgiLDAPGetPrivilege(const char *share, const char *user, const char *key,
                                           int *priv);
/* 1 when the cache of key exists, else 0. */
VELKCGI_EXPORT int VelkCgiLDAPValidShareCacheIsExist(const char *key);
/* Removes the cache of key: 0 (also when there was none), -1 on failure. */
VELKCGI_EXPORT int VelkCgiLDAPValidShareClean(const char *key);
/* Removes every LDAP cache whose key no longer occurs in the file listPath.
 * 0, or -1 when listPath is NULL or /tmp cannot be listed. */
VELKCGI_EXPORT int VelkCgiLDAPValidShareTimeoutClean(const char *listPath);

/* ---- share privilege caches: domain users (same rules) --------------------------- */
VELKCGI_EXPORT struct VLIBCSzList *VelkCgiDomValidShareGen(void *reserved, const char *user,
                                                           int sort, int writableOnly);
VELKCGI_EXPORT int VelkCgiDomValidShareWrite(const char *user, const char *key);
/* As the LDAP form; also -2 when the domain membership cannot be used. */
VELKCGI_EXPORT int VelkCgiDomGetPrivilege(const char *share, const char *user, const char *key,
                                          int *priv);
VELKCGI_EXPORT int VelkCgiDomValidShareCacheIsExist(const char *key);
VELKCGI_EXPORT int VelkCgiDomValidShareClean(const char *key);
VELKCGI_EXPORT int VelkCgiDomValidShareTimeoutClean(const char *listPath);

#ifdef __cplusplus
}
#endif
#endif
