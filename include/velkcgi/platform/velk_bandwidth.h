/* The platform's bandwidth service: a user's upload limit and the pacing of
 * a transfer against it. The library only asks and obeys: how many bytes
 * the next read may take, and a call after each write that returns once
 * the transfer is back within the limit (or reports the client gone).
 *
 * The records are the service's: callers zero them, pass them by address
 * and never look inside. Every function returns a negative value on
 * failure, with the reason in the error state of vlibc.h. The argument
 * "protocol" is 1 for uploads through the web interface. */
#ifndef VELK_PLATFORM_VELK_BANDWIDTH_H
#define VELK_PLATFORM_VELK_BANDWIDTH_H

#include <stdint.h>

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_BANDWIDTH_PROTOCOL_HTTP 1

/* A user's limit and the state of its pacing. */
typedef struct VELKBandwidthConfig {
  unsigned int uid;
  int protocol;
  uint64_t bytesPerSec; /* 0: unlimited */
  double tokens;        /* bytes the transfer may still send now */
  int64_t lastNs;       /* when the bucket was last filled (CLOCK_MONOTONIC) */
  int loaded;
} VELK_BANDWIDTH_CONFIG;

/* One transfer as the service sees it. */
typedef struct VELKBandwidthStatus {
  unsigned int uid;
  int protocol;
  uint64_t transferred;  /* bytes paced so far */
  unsigned int progress; /* 0..10000 */
  char szFile[256];      /* the client's file name */
  int active;
} VELK_BANDWIDTH_STATUS;

/* Fills cfg with the upload limit of uid. */
int VELKBandwidthConfigGet(unsigned int uid, int protocol, VELK_BANDWIDTH_CONFIG *cfg);
/* Sets up status and handle for a transfer of fileName. */
int VELKBandwidthStatusInit(VELK_BANDWIDTH_CONFIG *cfg, int protocol, const char *fileName,
                            uint64_t *handle, VELK_BANDWIDTH_STATUS *status);
/* A SIGHUP reached the transfer: the service re-reads the user's limit. */
int VELKBandwidthHupRecv(VELK_BANDWIDTH_CONFIG *cfg, VELK_BANDWIDTH_STATUS *status,
                         uint64_t *handle);
/* *readSize: how many bytes (at most bufSize) the next read may take. */
int VELKBandwidthTransferSizeEstimate(VELK_BANDWIDTH_CONFIG *cfg, int protocol, int bufSize,
                                      int *readSize);
/* Paces after a write of `written` bytes; progress 0..10000. Negative when
 * the connection to the client is gone. */
int VELKBandwidthSleepInLoop(VELK_BANDWIDTH_CONFIG *cfg, int64_t written, unsigned int progress,
                             uint64_t *handle, VELK_BANDWIDTH_STATUS *status);
/* Withdraws the transfer's status; harmless when there is none. */
int VELKBandwidthStatusRemove(VELK_BANDWIDTH_CONFIG *cfg, int protocol);
/* Releases what cfg holds; harmless on a zeroed record. */
void VELKBandwidthConfigFree(VELK_BANDWIDTH_CONFIG *cfg);

#ifdef __cplusplus
}
#endif
#endif
