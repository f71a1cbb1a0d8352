/* Part of velkcgi.h; include that header instead.
 *
 * Language selection and UI strings.
 * - Language codes are three-letter texts ("enu", "cht", ...). The codes the
 *   device supports are the "supplang" list of the defaults file.
 * - Returned codes are constant texts of the library, values of the
 *   environment or the context, or a static buffer of the library (the
 *   user's own code, overwritten by the next call); never free them.
 * - Text lookups return text owned by the context, or the caller's default.
 */
#ifndef VELKCGI_LANG_H
#define VELKCGI_LANG_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- language selection ---------------------------------------------------- */
/* The first supported code that the browser's HTTP_ACCEPT_LANGUAGE asks for,
 * or NULL. */
VELKCGI_EXPORT const char *VelkCgiSelectDefLang(void);
/* VelkCgiSelectDefLang(), or "enu" when that is NULL. */
VELKCGI_EXPORT const char *VelkCgiGetDefaultLang(void);
/* The language of this request: a relay's language header, else the user's
 * own setting, else the system setting (or the browser's choice when the
 * system follows the browser). NULL only when ctx is NULL. */
VELKCGI_EXPORT const char *VelkCgiGetLang(CgiContext *ctx);
/* Sets the language of the system's mails under the configuration lock ("def":
 * the browser's choice). 1 changed, 0 nothing to change, -1 failure. */
VELKCGI_EXPORT int VelkCgiSetMailLang(CgiContext *ctx, const char *lang);

/* ---- UI strings ---------------------------------------------------------------- */
/* Loads the named sections of the request language's strings file; the list
 * ends with NULL (or an empty name after the first). 1 success, 0 failure. */
VELKCGI_EXPORT int VelkCgiLoadText(CgiContext *ctx, const char *section, ...);
/* The text of key (section "common" is loaded first when no strings are
 * loaded yet), or defaultValue. */
VELKCGI_EXPORT const char *VelkCgiGetText(CgiContext *ctx, const char *key,
                                          const char *defaultValue);
/* Stores a copy of text under key. 1 success, 0 failure. */
VELKCGI_EXPORT int VelkCgiSetText(CgiContext *ctx, const char *key, const char *text);
/* The text of key escaped for use inside a quoted script string (quotes get a
 * backslash, a lone backslash is doubled; \n, \r and \t stay), or defaultValue. */
VELKCGI_EXPORT const char *VelkCgiGetEncodeText(CgiContext *ctx, const char *key,
                                                const char *defaultValue);

#ifdef __cplusplus
}
#endif
#endif
