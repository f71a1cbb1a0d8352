/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_ADDR_H
#define VELKCGI_ADDR_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
