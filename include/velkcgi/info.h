/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_INFO_H
#define VELKCGI_INFO_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
