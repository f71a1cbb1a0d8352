/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_DECRYPT_H
#define VELKCGI_DECRYPT_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
