/* The platform's system services that several parts of the library share:
 * users and groups, application privileges, address types, directory
 * creation, base64. Services used by one part only have headers of their
 * own beside this one (velk_*.h); velkplatform.h includes them all.
 * Failures are read through the error state of vlibc.h. */
#ifndef VELK_PLATFORM_VELKSYS_H
#define VELK_PLATFORM_VELKSYS_H

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- users and groups ------------------------------------------------------ */
typedef struct VELKUser {
  char *szName;
  unsigned int uid;
  unsigned int gid;
  char *szHome;
  /* account expiry in days since 1970-01-01 (shadow field 8); -1: never */
  long long llExpireDay;
} VELK_USER;

int VELKUserGet(const char *name, VELK_USER **ppUser); /* negative on failure */
void VELKUserFree(VELK_USER *pUser);
int VELKUserIsExpired(const VELK_USER *pUser); /* 1 when expired */
int VELKUserGetUGID(const char *name, unsigned int *uid,
                    unsigned int *gid); /* either may be NULL */
int VELKUserPreferenceDirGet(const char *name, char *buf, int size);
/* 1 member of the administrators' group, 0 not, negative on failure */
int VLIBGroupIsAdminGroupMem(const char *name, int flag);
/* the names of the user's groups; NULL on failure; the caller frees it */
VLIBC_SZLIST *VLIBGroupInfoListGet(const char *name, int flag);
/* 1 when user may use the application from the client address */
int VLIBAppPrivUserHas(const char *user, const char *app, const char *clientAddr);

/* ---- addresses --------------------------------------------------------------- */
#define VELK_NET_ADDR_INVALID 0
#define VELK_NET_ADDR_IPV4 2
#define VELK_NET_ADDR_IPV6 10
int VELKNetGetAddrType(const char *text);

/* ---- files ------------------------------------------------------------------- */
/* Creates path (with its parents when withParents is 1) owned by uid/gid
 * (-1: unchanged), with mode (-1: default 0755); negative on failure. */
int VELKFSMkdirP(const char *path, int reserved, int withParents, int uid, int gid, int mode);

/* ---- base64 (RFC 4648) ------------------------------------------------------- */
/* Decodes len characters of in into out; *outLen in: size of out, out: bytes
 * written. 1 on success, 0 on bad input or a too small buffer. */
int VELKEncodingBase64Decode(const char *in, int len, unsigned char *out, int *outLen);

#ifdef __cplusplus
}
#endif
#endif
