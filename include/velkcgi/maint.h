/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_MAINT_H
#define VELKCGI_MAINT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Logout, removal of sessions, the list of current connections, the login
 * log and the time shift.
 *
 * Sessions are named by their identifier; every function here that takes
 * or reads one acts only on the record whose "id" equals it exactly, and an
 * identifier that is not one this library makes never becomes part of a
 * path. Removals take the store's lock file exclusively (about 60 seconds
 * at most) and replace the session file whole (temporary file, sync,
 * rename), so a failure leaves the store as it was. */

/* json-c's record type (json-c/json.h); a rule receives records as these. */
struct json_object;

/* VelkCgiLogout: logs out the session of the incoming cookie "id" (call
 * VelkCgiLoadInCookies first) and deletes that cookie (path "/"). No cookie
 * "id": 0, nothing done. Otherwise the result of VelkCgiLogoutEx.
 * VelkCgiLogoutEx: removes the session sid (its line and its access-time
 * file). 1 when removed, also when there is no such session; 0 on a bad
 * parameter or when the removal fails. After a removal user (at least 1024
 * bytes) holds the session's user name and "USERNAME" is set to it. */
VELKCGI_EXPORT int VelkCgiLogout(CgiContext *ctx, char *user);
VELKCGI_EXPORT int VelkCgiLogoutEx(CgiContext *ctx, const char *sid, char *user);

/* 1 when the session of the cookie "id" is in the store, its user name
 * copied into buf (size bytes, at least 1); else 0. */
VELKCGI_EXPORT int VelkCgiHasRecord(CgiContext *ctx, char *buf, int size);

/* 1 when some record's key of index (0..15, the record key table of
 * session.h) renders exactly as value; else 0. Reads without a lock. */
VELKCGI_EXPORT int VelkCgiSessionExistByIndex(CgiContext *ctx, unsigned int index,
                                              const char *value);

/* A removal rule: non-zero keeps the session, 0 removes it. The record
 * belongs to the scan; the rule must not release it. */
typedef int (*VelkCgiSessionRule)(struct json_object *record, void *arg);

/* Both removals also drop what no scan keeps: lines that are not a record
 * (garbled, too long, without a proper "id") and sessions whose access-time
 * file is gone. The file is rewritten only when a line was dropped.
 * VelkCgiRemoveSessionByFunc: removes every session for which rule returns
 * 0. Returns 0 on success, -1 on failure.
 * VelkCgiRemoveSessionByIndex: removes every session whose key of index
 * renders exactly as value. Returns 1 on success, 0 on failure. */
VELKCGI_EXPORT int VelkCgiRemoveSessionByFunc(CgiContext *ctx, VelkCgiSessionRule rule, void *arg);
VELKCGI_EXPORT int VelkCgiRemoveSessionByIndex(CgiContext *ctx, unsigned int index,
                                               const char *value);

/* Both delete from the fixed session file the first line that CONTAINS
 * text anywhere (a plain text search, not a key match), under the store's
 * lock file; the session's access-time file stays. The caller passes a
 * text that occurs in that one line only: the session identifier in double
 * quotes ("\"<id>\""), which cannot occur inside another record's string
 * value. A bare user name would also match other users' lines (a user
 * "bob" in the line of "bobby"). 0 on success (also when no line holds the
 * text), -1 on failure. */
VELKCGI_EXPORT int VelkCgiLDAPCacheCleanLogout(const char *text);
VELKCGI_EXPORT int VelkCgiDomainCacheCleanLogout(const char *text);

/* One current connection. */
typedef struct ConnectionEntry {
  int kind;       /* application kind 1..5 from the record's "pos"; 0 otherwise */
  char *connTime; /* creation time, "%Y/%m/%d %H:%M:%S" local time */
  char *host;     /* the record's "host" */
  char *user;     /* the record's "name" */
  char *appName;  /* display name of the kind; "" for kind 0 */
  int type;       /* always 9 */
} ConnectionEntry;

/* The sessions active within the last 3 hours, except those of the
 * applications "VELK.CMS", "VELK.CMS.Client" and "VELK.CMS.Client.Machine".
 * sessPath: the session file (VelkCgiGetSessPath); *entries must be NULL.
 * Returns the number of entries and sets *entries to one block holding
 * the entries and all their texts, which the caller releases with one
 * free() (also when the result is 0). -1 on failure, with the platform error
 * 0x0D00 (bad parameter), 0x0900 (no session file), 0x0100 (no memory) or
 * 0x0200; also -1 when a rewrite holds the file's lock for more than 2
 * seconds (the list waits that long for its shared lock). */
VELKCGI_EXPORT int VELKCgiLoginUserCurrentLog(const char *sessPath, ConnectionEntry **entries);

/* Writes the login event of user into the system log: 0x11800101 (with the
 * client address and detail), 0x11800102 (address, no detail) or 0x11800103
 * (withAddr 0 or no address known). When the address was logged and
 * "join_user_data_collect" is "yes", also counts the login under the
 * browser's HTTP_USER_AGENT. Returns the system log's result; -1 when user
 * is NULL. */
VELKCGI_EXPORT int VelkCgiLoginWriteLog(int withAddr, const char *user, const char *detail);

/* Adds amount (seconds) to the two time fields of every line of a session
 * file in the five-field form "a:b:c:t1:t2" (fields split and joined at
 * ":"; t1 and t2 decimal), so that a shift can be repeated on its own
 * output. Every line is checked before anything is replaced: a line in any
 * other form (a session record, for one) gives 0 and leaves the file as it
 * was. 1 on success (also on an empty file), 0 on failure. */
VELKCGI_EXPORT int VelkCgiChangeAuthorizeTime(CgiContext *ctx, long amount);

#ifdef __cplusplus
}
#endif
#endif
