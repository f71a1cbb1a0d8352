/* The platform's share services and the Windows domain membership tests.
 * Failures are read through the error state of vlibc.h. */
#ifndef VELK_PLATFORM_VELK_SHARE_H
#define VELK_PLATFORM_VELK_SHARE_H

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Share kinds; an enumeration selector is a mask of them. */
#define VELK_SHARE_KIND_NORMAL 0x001
#define VELK_SHARE_KIND_ENCRYPTED 0x002
#define VELK_SHARE_KIND_HIDDEN 0x004
#define VELK_SHARE_KIND_HOME 0x008
#define VELK_SHARE_KIND_USB 0x010
#define VELK_SHARE_KIND_ESATA 0x020
#define VELK_SHARE_KIND_ISO 0x100
#define VELK_SHARE_KIND_CLUSTER 0x200
/* The selector the CGI library always uses (0x30F). */
#define VELK_SHARE_SELECT_CGI 783

/* Permission mask of VELKShareEnumByUserPermission. */
#define VELK_SHARE_PERM_RO 0x1
#define VELK_SHARE_PERM_RW 0x2

/* Error codes of the share services (besides those of vlibc.h). */
#define VELK_SHARE_ERR_NO_SUCH_SHARE 0x1F00
#define VELK_WIN_ERR_NOT_JOINED 0x1E00
#define VELK_WIN_ERR_JOIN_BROKEN 0x1E01

/* Privilege codes. */
#define VELK_SHARE_PRIV_NONE 0
#define VELK_SHARE_PRIV_RO 1
#define VELK_SHARE_PRIV_RW 2
#define VELK_SHARE_PRIV_NA 4 /* explicitly denied */

typedef struct VELKShare {
  char *szName;
  char *szPath; /* the share's directory */
  unsigned int kind;
  /* the privilege entries, "user.NAME" / "group.NAME" to "rw", "ro" or "na" */
  struct VLIBCSzHash *phPriv;
} VELK_SHARE;

/* What VELKShareUGPrivGet found; the privilege code is the third word. */
typedef struct VELKShareUGPriv {
  unsigned int userPriv;  /* the user's own entry, 0 when none */
  unsigned int groupPriv; /* the strongest entry of the user's groups, 0 when none */
  unsigned int priv;      /* the resulting privilege code */
} VELK_SHARE_UGPRIV;

/* Appends the names of the shares of the kinds in selector, in database
 * order; the number appended, negative on failure. */
int VELKShareEnum(VLIBC_SZLIST **pplist, unsigned int selector);
/* Appends the shares on which user's privilege is in permission (a mask of
 * VELK_SHARE_PERM_*); withGroups 1: the user's groups count too. */
int VELKShareEnumByUserPermission(VLIBC_SZLIST **pplist, unsigned int selector, const char *user,
                                  unsigned int permission, int withGroups);
/* Non-zero on failure (no such share, database unreadable). */
int VELKShareGet(const char *name, VELK_SHARE **ppShare);
void VELKShareFree(VELK_SHARE *pShare);
/* user's privilege on share, with the group names in groups (may be NULL);
 * negative on failure. */
int VELKShareUGPrivGet(const char *user, const VELK_SHARE *pShare, const VLIBC_SZLIST *groups,
                       VELK_SHARE_UGPRIV *pOut);

/* 0 when the device is joined to a Windows domain, non-zero otherwise. */
int VELKWinADSJoined(void);
/* Given the result of VELKWinADSJoined: 0 when the membership works,
 * non-zero when it is not usable. */
int VELKWinTestJoin(int joined);

#ifdef __cplusplus
}
#endif
#endif
