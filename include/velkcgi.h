/* libvelkcgi: the library on which the web-administration CGI programs of
 * the appliance are built.
 *
 * Rules that hold for every function below:
 * - Results: 1 for success and 0 for failure, unless a function says
 *   otherwise (decoders 0/-1; lock helpers a descriptor, -1 or -2; login
 *   1 or -1..-6; the authorization check 2, 1 or a negative code; upload
 *   loaders 1, 2 or -1 with the reason in UploadStatus; identity functions
 *   an id or -1).
 * - NULL: a NULL context or required argument is a failure, never a crash.
 * - Out of memory: no C++ exception leaves the library. A function that
 *   cannot get memory returns its failure value (an upload loader also sets
 *   code -9 in its UploadStatus) and logs one line naming itself.
 * - Getters take a default: they return text owned by the context (valid
 *   until that key is set again or the context is freed), or the caller's
 *   default pointer unchanged.
 * - Ownership: the context owns its hashes and paths; VelkCgiFree releases
 *   them. Lines from VelkCgiGetGETParamLine / VelkCgiGetParamLine, the key
 *   buffers of the RSA family and the connection list belong to the caller,
 *   who releases them with free().
 * - Process-wide state: a CGI program is one single-threaded process per
 *   request. The request-token switch, the static result buffers of
 *   VelkCgiGetBrowserType and VelkCgiGetLang, the upload counters, the
 *   hang-up flag and the reason of VelkCgiParamBodyRefused live for the
 *   process. libpam ("libpam.so.0") is not linked: the first login or
 *   password check loads it and it stays loaded. When the library is
 *   loaded, and in every child forked after that (a load-time constructor
 *   and a pthread_atfork handler), it notes the process's parent: a
 *   bandwidth-limited upload whose client went away signals only that one.
 * - Errors are logged with syslog at priority 3; no session identifier,
 *   token or password is ever logged.
 */
#ifndef VELKCGI_H
#define VELKCGI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* The version of this header and of the library it belongs to
 * (libvelkcgi.so.5 is 5.x.y). */
#define VELKCGI_VERSION_MAJOR 5
#define VELKCGI_VERSION_MINOR 1
#define VELKCGI_VERSION_PATCH 0
#define VELKCGI_VERSION_STRING "5.1.0"

#if defined(VELKCGI_BUILDING)
#define VELKCGI_EXPORT __attribute__((visibility("default")))
#else
#define VELKCGI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's string hash and string list (platform/vlibc.h). */
struct VLIBCSzHash;
struct VLIBCSzList;

/* The per-request record: owned by the caller, zeroed before VelkCgiInit. */
typedef struct CgiContext {
  struct VLIBCSzHash *phParam;     /* request parameters */
  struct VLIBCSzHash *phText;      /* UI strings */
  struct VLIBCSzHash *phInfo;      /* system information */
  struct VLIBCSzHash *phDef;       /* system defaults */
  struct VLIBCSzHash *phOutCookie; /* outgoing cookies */
  struct VLIBCSzHash *phInCookie;  /* incoming cookies */
  struct VLIBCSzHash *phHeader;    /* response header lines */
  struct VLIBCSzHash *phOption;    /* per-request options */
  char *szSessFile;                /* session list file */
  char *szAccessTimeDir;           /* access-time directory */
  char *szLockFile;                /* the store's lock file */
  char *szTmpFile;                 /* the store's temporary file */
  char *szAppDir;                  /* the program's directory */
  int32_t nTimeout;                /* session time-out in minutes */
  int32_t bSkipCheckIp;            /* non-zero: sessions not bound to the address */
} CgiContext;

#ifdef __cplusplus
}
#endif

/* The families, in the order of the subsystems. */
#include "velkcgi/addr.h"     /* client address */
#include "velkcgi/auth.h"     /* authorization check */
#include "velkcgi/context.h"  /* context, options, locks, header lines */
#include "velkcgi/cookie.h"   /* cookies and the combined lookup */
#include "velkcgi/decode.h"   /* parameter decoding */
#include "velkcgi/decrypt.h"  /* RSA keys and decryption */
#include "velkcgi/identity.h" /* uid and gid, share privilege caches */
#include "velkcgi/info.h"     /* system info and defaults */
#include "velkcgi/lang.h"     /* language and UI strings */
#include "velkcgi/login.h"    /* login and session creation */
#include "velkcgi/maint.h"    /* logout, removal, connection list */
#include "velkcgi/params.h"   /* request parameters */
#include "velkcgi/passkey.h"  /* passkeys (WebAuthn) */
#include "velkcgi/response.h" /* header block and redirects */
#include "velkcgi/session.h"  /* session store and record */
#include "velkcgi/token.h"    /* request token */
#include "velkcgi/upload.h"   /* uploads */

#endif
