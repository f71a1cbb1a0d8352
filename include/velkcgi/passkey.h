/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_PASSKEY_H
#define VELKCGI_PASSKEY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Passkeys: WebAuthn credentials for sign-in, as the second factor after
 * the password or without a password.
 *
 * Settings (in "/usr/velk/etc/login.conf"): "passkey_rp_id" the relying
 * party id (a domain name, e.g. "nas.example.com"; passkeys are off while
 * it is empty), "passkey_origins" the origins pages may use them from
 * (e.g. "https://nas.example.com:5001", separated by spaces or commas; the
 * request's Host is never trusted for this), "passkey_rp_name" (default the
 * rp id), "passkey_passwordless" ("yes": a passkey with user verification
 * signs in without a password), "passkey_second_factor" ("yes": for an
 * account with a one-time password a passkey takes the code's place),
 * "passkey_challenge_seconds" (10..3600, default 120).
 *
 * The options are JSON texts for PublicKeyCredential.parseCreationOptions-
 * FromJSON / parseRequestOptionsFromJSON (binary members in base64url); a
 * response is the JSON of the browser's PublicKeyCredential (toJSON()):
 * "rawId" and "response" with "clientDataJSON" and "attestationObject", or
 * "clientDataJSON", "authenticatorData", "signature" and "userHandle".
 * A challenge is good once, for its lifetime, in the session or browser it
 * was made for.
 *
 * Results (VELKCGI_PASSKEY_* below): 1 done; -2 refused (the response does
 * not prove what it must, or a caller may not manage another user's
 * passkeys); -3 no such credential; -4 error (bad parameter, not
 * configured, the store cannot be read or written). */
#define VELKCGI_PASSKEY_OK 1
#define VELKCGI_PASSKEY_REFUSED (-2)
#define VELKCGI_PASSKEY_NOT_FOUND (-3)
#define VELKCGI_PASSKEY_ERROR (-4)

/* Registration for the signed-in user of session sid (after the
 * authorization check): Begin gives the creation options (malloc'd, the
 * caller frees them), Finish checks the response (type, challenge, origin,
 * the attestation object: format "none" or "packed" self-attestation, the
 * relying party's hash, user presence; ES256, EdDSA or RS256) and keeps the
 * credential under name (NULL: "Passkey N"). */
VELKCGI_EXPORT int VelkCgiPasskeyRegisterBegin(CgiContext *ctx, const char *sid, const char *user,
                                               char **options);
VELKCGI_EXPORT int VelkCgiPasskeyRegisterFinish(CgiContext *ctx, const char *sid, const char *user,
                                                const char *response, const char *name);

/* Sign-in: Begin gives the request options (malloc'd) and sets the cookie
 * "passkey_signin" the challenge is bound to; for a named user the options
 * list their credentials, for NULL none (the authenticator offers its
 * discoverable ones, with user verification).
 * VelkCgiPasskeySignIn checks the response (signature over the
 * authenticator data and the hash of clientDataJSON with the stored key,
 * origin, relying party, flags, the counter: a non-zero counter that does
 * not increase is refused and logged as a possible clone) and then signs in
 * as VelkCgiLogin does: the same checks of address, user and kind
 * (info->flags), the same session, cookie "id" and HTTP_COOKIE; a failure
 * is a failed login for the auto-block service. info->user NULL: the user
 * is the owner of the credential. info->password non-NULL: the password is
 * checked through PAM as well (the passkey is the second factor); NULL:
 * without a password ("passkey_passwordless", user verification; PAM's
 * account check still runs). Results as VelkCgiLogin's: 1, -1, -2 (the
 * passkey or password does not prove the user), -3, -4, -5 (the account
 * has a one-time password and "passkey_second_factor" is off). */
VELKCGI_EXPORT int VelkCgiPasskeySignInBegin(CgiContext *ctx, const char *user, char **options);
VELKCGI_EXPORT int VelkCgiPasskeySignIn(CgiContext *ctx, char *buf, int size, const LoginInfo *info,
                                        const char *response);

/* Management by caller (the signed-in user) of user's passkeys: their own,
 * or any user's for an administrator. List gives a JSON array (malloc'd)
 * of {"id", "name", "alg", "counter", "created", "last_used"}; Rename and
 * Remove name a credential by its "id". */
VELKCGI_EXPORT int VelkCgiPasskeyList(const char *caller, const char *user, char **json);
VELKCGI_EXPORT int VelkCgiPasskeyRename(const char *caller, const char *user, const char *id,
                                        const char *name);
VELKCGI_EXPORT int VelkCgiPasskeyRemove(const char *caller, const char *user, const char *id);

#ifdef __cplusplus
}
#endif
#endif
