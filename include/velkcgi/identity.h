/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_IDENTITY_H
#define VELKCGI_IDENTITY_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
