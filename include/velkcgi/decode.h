/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_DECODE_H
#define VELKCGI_DECODE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Percent-decoding of request parameters, cookie values and tokens
 * (RFC 3986 escapes; "+" as a blank only for form bodies).
 *
 * VelkCgiDecodeParam decodes text in place: "%" and two hexadecimal digits
 * give one byte; "+" gives a blank unless REQUEST_METHOD is GET or HEAD (any
 * case). 0 on success; -1 when text is NULL or an escape is broken, and then
 * the buffer holds the bytes decoded so far followed by the undecoded rest of
 * the input (no new terminator is written). */
VELKCGI_EXPORT int VelkCgiDecodeParam(char *text);

#ifdef __cplusplus
}
#endif
#endif
