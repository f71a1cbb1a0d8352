/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_LANG_H
#define VELKCGI_LANG_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
