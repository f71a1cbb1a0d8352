/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_TOKEN_H
#define VELKCGI_TOKEN_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
