/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_SESSION_H
#define VELKCGI_SESSION_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
