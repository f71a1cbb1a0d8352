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
/* VELKPasskeyWrite's flag: the change may be lost in a crash (after one
 * the previous text may be back, never a torn or empty one), so the
 * folder is not synced. For a new signature counter that could not be
 * noted (VELKPasskeyNoteUse). */
#define VELK_PASSKEY_WRITE_LOSSY 1
/* VELKPasskeyWrite with flags (0 or VELK_PASSKEY_WRITE_LOSSY). */
int VELKPasskeyWriteEx(const char *user, const char *handle, const char *text, int flags);
/* Notes a sign-in of user's credential id (base64url): now as its last
 * use and, when it is not 0, counter as its signature counter, where a
 * crash may lose them (nothing is synced; a note is never torn). 0 or
 * negative (then the counter may not have been noted). */
int VELKPasskeyNoteUse(const char *user, const char *id, unsigned long counter);
/* The last sign-in and counter noted for user's credential id into *when
 * and *counter (0 when none is). 0 or negative. */
int VELKPasskeyLastUse(const char *user, const char *id, long long *when, unsigned long *counter);
/* Forgets what was noted of user's credential id (a removed one).
 * Removing all of a user's credentials forgets all of theirs. 0 or
 * negative. */
int VELKPasskeyForgetUse(const char *user, const char *id);
/* Takes the lock of user's credentials, waiting while another process
 * holds it: every change of them holds it from its VELKPasskeyRead to its
 * VELKPasskeyWrite, so that no change is made from a text another one has
 * replaced meanwhile. Only the platform's owner can take it. A lock (>= 0)
 * for VELKPasskeyUnlock, or negative on failure. */
int VELKPasskeyLock(const char *user);
/* Lets go of a lock VELKPasskeyLock gave (negative: nothing). */
void VELKPasskeyUnlock(int lock);
/* The user whose credentials hold the user handle handle (base64url) into
 * buf: 0 found, 1 nobody, negative on failure. */
int VELKPasskeyFindHandle(const char *handle, char *buf, int size);

#ifdef __cplusplus
}
#endif
#endif
