/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_MAINT_H
#define VELKCGI_MAINT_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
