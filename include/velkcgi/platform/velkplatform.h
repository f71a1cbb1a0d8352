/* Every platform interface the library compiles against. */
#ifndef VELK_PLATFORM_H
#define VELK_PLATFORM_H
#include "velksys.h"
#include "vlibc.h"
#if __has_include("velk_login.h")
#include "velk_login.h"
#endif
#if __has_include("velk_share.h")
#include "velk_share.h"
#endif
#if __has_include("velk_bandwidth.h")
#include "velk_bandwidth.h"
#endif
#if __has_include("velk_log.h")
#include "velk_log.h"
#endif
#if __has_include("velk_passkey.h")
#include "velk_passkey.h"
#endif
#endif
