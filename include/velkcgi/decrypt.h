/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_DECRYPT_H
#define VELKCGI_DECRYPT_H

#ifdef __cplusplus
extern "C" {
#endif

/* RSA key files and encrypted request parameters.
 *
 * A browser may encrypt form parameters with the device's public key and
 * send them as one base64 field "__cIpHeRtExT" inside the ordinary parameter
 * line. The decrypted text is itself a parameter line that must carry a
 * time stamp "__cIpHeRtOkEn=<seconds since 1970>" within 360 seconds of the
 * server's clock. Decryption runs the system's openssl command with the
 * private key file; the library holds no key. */

/* The whole public key file (or modulus file), NUL-terminated, with one final
 * newline removed; the caller frees it with free(). NULL when the file cannot
 * be opened or read, or is empty. */
VELKCGI_EXPORT char *VelkCgiGetRSAPublicKey(void);
VELKCGI_EXPORT char *VelkCgiGetRSAModulus(void);

/* Finds the field "__cIpHeRtExT=" at the start of line or after an "&",
 * decrypts it and splices the decrypted parameters in its place, in place.
 * When decryption fails or the decrypted text carries no valid time stamp
 * the field is dropped (the "&" that ended it stays): a rejected block and a
 * stale one look the same. Returns line itself; NULL for NULL. */
VELKCGI_EXPORT char *VelkCgiDetectAndDecryptParamLine(char *line);

/* text is a bare base64 cipher text (not percent-encoded). It is replaced in
 * place by the decrypted text: 1 when decryption worked and the text carries
 * a valid time stamp; else 0 and text is left empty. */
VELKCGI_EXPORT int VelkCgiDecryptParam(char *text);

#ifdef __cplusplus
}
#endif
#endif
