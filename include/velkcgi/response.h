/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_RESPONSE_H
#define VELKCGI_RESPONSE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
