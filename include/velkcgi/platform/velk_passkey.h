/* The platform's store of users' passkeys (WebAuthn credentials). The
 * credentials of a user are one text (the library's JSON array), kept
 * readable by the platform's owner only and replaced whole. Failures are
 * read through the error state of vlibc.h. */
#ifndef VELK_PLATFORM_VELK_PASSKEY_H
#define VELK_PLATFORM_VELK_PASSKEY_H

#ifdef __cplusplus
extern "C" {
#endif

/* The credentials of user into *text (malloc'd; the caller frees it): 0,
 * with NULL in *text when the user has none; negative on failure (a user
 * name that cannot name a file included). */
int VELKPasskeyRead(const char *user, char **text);
/* Replaces the credentials of user by text atomically (a reader sees the
 * old or the new text), under the user's handle (base64url, the same for
 * all of the user's credentials); an empty text removes them. 0 or
 * negative. */
int VELKPasskeyWrite(const char *user, const char *handle, const char *text);
/* The user whose credentials hold the user handle handle (base64url) into
 * buf: 0 found, 1 nobody, negative on failure. */
int VELKPasskeyFindHandle(const char *handle, char *buf, int size);

#ifdef __cplusplus
}
#endif
#endif
