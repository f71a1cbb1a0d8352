/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_LOGIN_H
#define VELKCGI_LOGIN_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
