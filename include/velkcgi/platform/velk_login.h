/* The platform services of login and client addresses: auto-block, the
 * remote-access relay's tunnel map, one-time passwords, the device's serial
 * number and the salt characters of crypt. Failures are read through the
 * error state of vlibc.h. */
#ifndef VELK_PLATFORM_VELK_LOGIN_H
#define VELK_PLATFORM_VELK_LOGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- auto-block ---------------------------------------------------------- */
/* Exactly 1 when the address is blocked now; 0 not; negative on failure. */
int VELKAutoBlockIsDeniedIP(const char *addr);
/* Non-zero when the address is on the allow list (never blocked). */
int VLIBAutoBlockInWhiteList(const char *addr);
/* Forgets the address's failed attempts and any block; negative on failure. */
int VELKAutoBlockResetByIP(const char *addr);

/* ---- relay tunnels --------------------------------------------------------- */
/* addr: the connection's IPv4 address in network byte order (inet_addr),
 * port: its port. 0 when the connection is a relay tunnel end, *client then
 * holds the client's IPv4 address (network byte order); non-zero otherwise.
 * reserved must be NULL. */
int VLIBRelayServiceTunnelMapGet(uint32_t addr, uint16_t port, uint32_t *client, void *reserved);

/* ---- one-time passwords (RFC 6238) -------------------------------------- */
/* The path of the user's secret file into buf (whether or not it exists);
 * negative when the user name cannot name a file or buf is too small. */
int VELKGetSecretPathByUser(const char *name, char *buf, int size);
/* 0 when code is the user's current one-time password (one 30-second step
 * of clock skew either way accepted) and its step is later than the last
 * one accepted for the user (a code is good once); non-zero otherwise. */
int VELKGoogleAuthByName(const char *name, const char *code);

/* ---- device ------------------------------------------------------------------ */
/* The serial number (custom one, or the factory one) into buf; negative on
 * failure (none configured, buffer too small). */
int VLIBGetCustomSerialNumber(char *buf, int size);
int VLIBGetSerialNumber(char *buf, int size);
/* A character of crypt's salt alphabet ("./0-9A-Za-z") chosen by n. */
char VLIBSystemTimeToSeed(long n);

#ifdef __cplusplus
}
#endif
#endif
