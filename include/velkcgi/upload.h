/* Part of velkcgi.h; include that header instead. */
#ifndef VELKCGI_UPLOAD_H
#define VELKCGI_UPLOAD_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
