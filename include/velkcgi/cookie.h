/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_COOKIE_H
#define VELKCGI_COOKIE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
