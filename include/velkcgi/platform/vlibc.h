/* The platform's core utility library: string hash and list, configuration
 * and line files, error state, process execution, file and string helpers.
 * The library compiles against this header; the platform (or, here, the
 * stand-in under standin/) provides the implementation. */
#ifndef VELK_PLATFORM_VLIBC_H
#define VELK_PLATFORM_VLIBC_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- string hash: string keys to string values, both copied ---------- */
typedef struct VLIBCSzHash VLIBC_SZHASH;

VLIBC_SZHASH *VLIBCSzHashAlloc(int size);
/* May replace *pphash when the hash grows; negative on failure. */
int VLIBCSzHashSetValue(VLIBC_SZHASH **pphash, const char *key, const char *value);
/* The value, owned by the hash (valid until the key is set again or the
 * hash freed), or NULL when absent. */
const char *VLIBCSzHashGetValue(const VLIBC_SZHASH *phash, const char *key);
/* Appends every key to *pplist (allocating it when NULL); negative on failure. */
struct VLIBCSzList;
int VLIBCSzHashEnumKey(const VLIBC_SZHASH *phash, struct VLIBCSzList **pplist);
void VLIBCSzHashFree(VLIBC_SZHASH *phash);

/* ---- string list: callers read nItem and pszItem directly ------------- */
typedef struct VLIBCSzList {
  int nAlloc;     /* slots allocated */
  int nItem;      /* items in use */
  char **pszItem; /* the items, each a heap copy */
} VLIBC_SZLIST;

#define VLIBC_SZLIST_SORT_ASC 0
#define VLIBC_SZLIST_SORT_CASE 16 /* case-insensitive */

VLIBC_SZLIST *VLIBCSzListAlloc(int size);
void VLIBCSzListFree(VLIBC_SZLIST *plist);
void VLIBCSzListRemoveAll(VLIBC_SZLIST *plist);
int VLIBCSzListSortItems(VLIBC_SZLIST *plist, int flags);
/* Appends a copy of str; may replace *pplist when it grows; negative on failure. */
int VLIBCSzListPush(VLIBC_SZLIST **pplist, const char *str);
const char *VLIBCSzListGet(const VLIBC_SZLIST *plist, int index);
int VLIBCSzListFind(const VLIBC_SZLIST *plist, const char *str);

/* ---- configuration files: key="value" a line, [section] lines ---------- */
/* Positive when found (the value copied into buf, cut to size-1). */
int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
/* Replaces or appends the key's line, formatted with fmt ("%s=\"%s\"\n");
 * positive on success. */
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt);
/* Non-zero when key holds exactly value. */
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *value, int flags);
/* Every pair of the file (of one section) into *pphash; the number of pairs
 * read, negative on failure. */
int VLIBCFileGetPair(const char *path, VLIBC_SZHASH **pphash);
int VLIBCFileGetSection(const char *path, const char *section, VLIBC_SZHASH **pphash);

/* The system configuration lock: 0 when taken (timeoutSec: how long to
 * keep trying), negative when not; unlock releases it. */
#define VLIBC_FILE_LOCK_READ 0x805
#define VLIBC_FILE_LOCK_WRITE 0x806
#define VLIBC_FILE_UNLOCK 0x800
int VLIBCFileLock(int mode, int timeoutSec);
int VLIBCFileUnlock(int mode);

/* ---- line files --------------------------------------------------------- */
/* Copies the first line that contains text anywhere (without its newline)
 * into buf; positive when found, 0 when not, -1 on failure. */
int VLIBCFileGetLine(const char *path, const char *text, char *buf, int size, int flags);
/* Replaces the first line that contains text with newLine, or deletes it
 * when newLine is NULL: 1 when a line was changed, 0 when no line holds
 * text, -1 on failure (also for a newLine with a line break inside). */
int VLIBCFileSetLine(const char *path, const char *text, const char *newLine, int flags);
/* Appends line (a newline is added when it has none) in one write, or
 * inserts it after the first line containing after when after is not NULL;
 * size does not cut the line. 1 on success, -1 on failure (also for a line
 * with a line break inside). A new file gets mode 0600. */
int VLIBCFileAddLine(const char *path, const char *after, const char *line, int size);

/* ---- files, strings ------------------------------------------------------ */
/* Touch, UTime and Stat: 1 on success, negative on failure. */
int VLIBCFileExist(const char *path); /* 1 exists, 0 not, negative error */
/* create (mode 0600) or set times to now; links are not followed */
int VLIBCFileTouch(const char *path);
/* which 1: access time, 2: modification time, other: both; when 0: now */
int VLIBCFileUTime(const char *path, int which, time_t when);
/* request 8: creation (status change) time as decimal text into buf (32 bytes) */
#define VLIBC_FILE_STAT_CTIME 8
int VLIBCFileStat(const char *path, int request, char *buf);
int VLIBCSysRename(const char *oldPath, const char *newPath); /* 0, non-zero on failure */
int VLIBCSysRemove(const char *path); /* 0 (also when already gone), positive on failure */
/* Split str at any of delims into *pplist (empty fields skipped for StrTok,
 * kept for StrSep); the field count, negative on failure. */
int VLIBCStrTok(const char *str, const char *delims, VLIBC_SZLIST **pplist);
int VLIBCStrSep(const char *str, const char *delims, VLIBC_SZLIST **pplist);
/* Trim in place: StrTrim blanks, tabs, CR and LF; StrTrimSpace all isspace.
 * Negative when str is NULL. */
int VLIBCStrTrim(char *str);
int VLIBCStrTrimSpace(char *str);

/* ---- error state ---------------------------------------------------------- */
#define VLIBC_ERR_OUT_OF_MEMORY 0x0100
#define VLIBC_ERR_BUFFER_TOO_SMALL 0x0200
#define VLIBC_ERR_OPEN 0x0900
#define VLIBC_ERR_READ 0x0A00
#define VLIBC_ERR_WRITE 0x0B00
#define VLIBC_ERR_BAD_PARAMETERS 0x0D00
#define VLIBC_ERR_RENAME 0x2800
#define VLIBC_ERR_FORMAT 0x4000

void VLIBCErrSetEx(int code, const char *file, int line);
int VLIBCErrGet(void);
const char *VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);

/* ---- other ----------------------------------------------------------------- */
/* Runs program (an absolute path) with argv {program, args..., NULL}
 * through execv, no shell, and waits: the exit status (0-255), negative
 * when it could not be started or was killed by a signal. */
int VLIBCExec(const char *program, ...);
/* The configured session time-out in minutes: key "session_timeout" of
 * /etc/velkinfo.conf in the stand-in, 15 when unset. */
int VLIBCConfGetVOSTimeout(void);

#ifdef __cplusplus
}
#endif
#endif
