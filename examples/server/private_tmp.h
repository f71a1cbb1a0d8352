/* A /tmp of the calling process's own.
 *
 * pam_wrapper keeps its working copy of the PAM configuration in a directory
 * "/tmp/pam.<character>" that it picks and creates without any lock, so two
 * processes that start pam_wrapper at the same moment may pick the same one
 * and read each other's services. A process that runs in a mount namespace
 * of its own with a fresh tmpfs on /tmp shares that state with nobody,
 * whatever else runs on the machine.
 *
 * Used by the demo site's CGI wrapper (cgi_wrap.c) and by the test support
 * (tests/support/pam_fixture.cc). */
#ifndef VELKDEMO_PRIVATE_TMP_H
#define VELKDEMO_PRIVATE_TMP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Moves the calling process (which must have one thread) into a mount
 * namespace of its own (and a user namespace of its own when it lacks the
 * right to make one otherwise), with mount propagation off and an empty
 * tmpfs on /tmp. Each directory of keep (a list ending in NULL) that lies
 * below /tmp is bound back at its own path, so that it stays visible and
 * shared with the rest of the machine; the others need nothing. A keep entry
 * that is /tmp itself is refused.
 *
 * Returns 0 when the private /tmp is in place. Otherwise returns -1 and
 * writes why into why (why_size bytes); /tmp then still shows the machine's
 * /tmp, and the caller has to serialise pam_wrapper's start some other way. */
int velk_private_tmp(const char* const* keep, char* why, size_t why_size);

#ifdef __cplusplus
}
#endif

#endif
