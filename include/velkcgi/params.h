/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_PARAMS_H
#define VELKCGI_PARAMS_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
