/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_DECODE_H
#define VELKCGI_DECODE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
