/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_AUTH_H
#define VELKCGI_AUTH_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
