/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_CONTEXT_H
#define VELKCGI_CONTEXT_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
