/* The platform's system log: event entries that the appliance's log viewer
 * shows. Failures are read through the error state of vlibc.h. */
#ifndef VELK_PLATFORM_VELK_LOG_H
#define VELK_PLATFORM_VELK_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one entry: level and category (the library passes 1 and 1), the
 * event code, the user it concerns and up to three event texts (NULL counts
 * as ""). 0 on success, negative on failure. */
int VELKLogSet1(int level, int category, int event, const char *user, const char *arg1,
                const char *arg2, const char *arg3);

#ifdef __cplusplus
}
#endif
#endif
