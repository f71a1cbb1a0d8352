/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_SESSION_H
#define VELKCGI_SESSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* The session store and its record.
 *
 * The store is one text file (ctx->szSessFile, normally
 * ".../private/session/current.users") holding one session record per line:
 * a JSON object of at most 746 characters whose values are strings. Beside
 * it live the access-time directory (one empty file per session, named by
 * its identifier; its access time is the last accepted request), the lock
 * file (writers take it exclusively, the authorization scan shared) and the
 * temporary file through which the store is rewritten.
 *
 * A record in memory is a json-c object (json-c/json.h) owned by its
 * holder, who releases it with json_object_put(). Functions that fill a
 * record pointer release the object it held before.
 *
 * Record keys are addressed by index (an index above 15 is a bad parameter):
 *   0 "host" client address        8 "skipCheckIp"
 *   1 "name" user name             9 "userType" 1 local, 2 domain, 8 directory
 *   2 "id"   session identifier   10 "uid"
 *   3 "connTime" (in-memory only) 11 "gid"
 *   4 "lastUpdate" (reserved)     12 "webapi"
 *   5 "pos"  application kind 1-5 13 "app"
 *   6 "remember"                  14 "extra"
 *   7 "velktoken" ("--------": none) 15 "duration" minutes, "0": time-out
 *
 * A session identifier is 1 to 99 characters of letters, digits and ".";
 * lookups by identifier match the record whose "id" equals it exactly. */

struct json_object;
struct VLIBCSzList;

#define VELKCGI_SESS_HOST 0
#define VELKCGI_SESS_NAME 1
#define VELKCGI_SESS_ID 2
#define VELKCGI_SESS_CONNTIME 3
#define VELKCGI_SESS_LASTUPDATE 4
#define VELKCGI_SESS_POS 5
#define VELKCGI_SESS_REMEMBER 6
#define VELKCGI_SESS_VELKTOKEN 7
#define VELKCGI_SESS_SKIPCHECKIP 8
#define VELKCGI_SESS_USERTYPE 9
#define VELKCGI_SESS_UID 10
#define VELKCGI_SESS_GID 11
#define VELKCGI_SESS_WEBAPI 12
#define VELKCGI_SESS_APP 13
#define VELKCGI_SESS_EXTRA 14
#define VELKCGI_SESS_DURATION 15
#define VELKCGI_SESS_KEY_MAX 15

/* Copies ctx->szSessFile into buf (cut to size, always terminated).
 * 0; -1 when buf is NULL or size below 1. */
VELKCGI_EXPORT int VelkCgiGetSessPath(CgiContext *ctx, char *buf, int size);

/* Releases *record, then parses text into it (strict JSON: one object or
 * value, nothing after it; otherwise *record is NULL). 1 when both
 * arguments are given, whatever the text; 0 otherwise. */
VELKCGI_EXPORT int VelkCgiJsonRecordInit(struct json_object **record, const char *text);

/* The texts of "host", "name", "id", "pos" and "remember" (each place may
 * be NULL). The first four must be present; a missing "remember" gives
 * NULL. The texts belong to the record. 1, or 0. */
VELKCGI_EXPORT int VelkCgiJsonRecordParse(struct json_object *record, const char **host,
                                          const char **name, const char **id, const char **pos,
                                          const char **remember);

/* Renders the key's value into buf (cut to size): a string as it is, an
 * integer "%d", a double "%lf", a boolean 1/0, an object or array as JSON
 * text; null leaves buf untouched. 1 when the key is present, else 0. */
VELKCGI_EXPORT int VelkCgiJsonRecordGet(struct json_object *record, unsigned int index, char *buf,
                                        int size);

/* The key of the session sid's record, from the session file, into buf.
 * 1 when found with that key, else 0. Takes no lock. */
VELKCGI_EXPORT int VelkCgiJsonRecordGetBySID(CgiContext *ctx, const char *sid, unsigned int index,
                                             char *buf, int size);

/* Sets each non-NULL text as a string under "host", "name", "id", "pos",
 * "remember" and "velktoken". 1, or 0 when record is NULL. */
VELKCGI_EXPORT int VelkCgiJsonRecordAdd(struct json_object *record, const char *host,
                                        const char *name, const char *id, const char *pos,
                                        const char *remember, const char *velktoken);

/* Sets every option of ctx (those with a value) under its own name. 1, or
 * 0 when record or ctx is NULL. */
VELKCGI_EXPORT int VelkCgiJsonRecordAddOptions(struct json_object *record, CgiContext *ctx);

/* Sets the key of index to the string text. 1, or 0. */
VELKCGI_EXPORT int VelkCgiJsonRecordUpdate(struct json_object *record, unsigned int index,
                                           const char *text);

/* Replaces the session file by lines (whole lines with their newlines),
 * through the temporary file: written, synced, renamed over the store, the
 * directory synced, so a crash leaves the old or the new store whole.
 * 1 when the new store is in place; 0 otherwise (the old store is then
 * unchanged). The caller holds the store's lock file exclusively. */
VELKCGI_EXPORT int VelkCgiUpdateSessionFile(CgiContext *ctx, struct VLIBCSzList *lines);

#ifdef __cplusplus
}
#endif
#endif
