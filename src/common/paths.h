// Fixed paths of the system. Every use of a fixed path goes through here.
//
// An installed build uses each path exactly as written. A test or demo build
// (VELKCGI_TEST_BUILD) places every fixed path P under the directory named by
// the environment variable VELKCGI_ROOT, read per call, so that processes of
// one machine can each work in a root of their own.
#pragma once

#include <string>
#include <string_view>

namespace velk {

namespace path {
inline constexpr const char* kVelkInfoConf = "/etc/velkinfo.conf";
inline constexpr const char* kVelkInfoDefaults = "/etc.defaults/velkinfo.conf";
inline constexpr const char* kSessionDir = "/usr/velk/etc/private/session";
// The session store of the web interface, in kSessionDir (the store's owner,
// session/store.h, names its other files).
inline constexpr const char* kSessionStoreName = "current.users";
inline constexpr const char* kSessionStore = "/usr/velk/etc/private/session/current.users";
// When the sweep marker last could not be made (its report is made once a
// minute).
inline constexpr const char* kSweepRefusedStamp = "/usr/velk/etc/private/session/.sweep.refused";
inline constexpr const char* kOpenssl = "/usr/velk/bin/openssl";
inline constexpr const char* kAutoBlock = "/usr/velk/bin/velkautoblock";
inline constexpr const char* kTokenWhiteList = "/usr/velk/etc.defaults/token.whitelist";
inline constexpr const char* kSweepMarker = "/tmp/.sess.timeout.check";
inline constexpr const char* kUserAgentCounts = "/usr/velk/etc/user.data/user.agent";
inline constexpr const char* kCgiKeyDir = "/usr/velk/etc/ssl/cgi.key";
// The RSA key files of encrypted parameters, in kCgiKeyDir.
inline constexpr const char* kCgiPrivateKey = "/usr/velk/etc/ssl/cgi.key/private.key";
inline constexpr const char* kCgiPublicKey = "/usr/velk/etc/ssl/cgi.key/public.key";
inline constexpr const char* kCgiModulus = "/usr/velk/etc/ssl/cgi.key/modulus";
// The null device: used as written, never placed under the root (it is no
// file of the system's own).
inline constexpr const char* kDevNull = "/dev/null";
// This process's open descriptors (linking a file opened without a name):
// used as written, like the null device.
inline constexpr const char* kProcSelfFd = "/proc/self/fd/";
inline constexpr const char* kVersionFile = "/etc.defaults/VERSION";
inline constexpr const char* kShareDb = "/usr/velk/etc/velkshare.db";
// The shared temporary directory (share caches, the users' settings fallback).
inline constexpr const char* kTmpDir = "/tmp";
// The system log's socket (syslog(3) itself always uses the machine's; the
// check whether it is there follows the root).
inline constexpr const char* kSyslogSocket = "/dev/log";
// The settings of login, address resolution, the session cookie and
// request bodies.
inline constexpr const char* kLoginConf = "/usr/velk/etc/login.conf";
// The remote-access relay: the application key and the relay's environment.
inline constexpr const char* kAppKeyConf = "/etc/application_key.conf";
inline constexpr const char* kRelayEnv = "/tmp/.velkrelayd.env";
// The counts of logins per browser: their directory and their lock.
inline constexpr const char* kUserDataDir = "/usr/velk/etc/user.data";
inline constexpr const char* kUserAgentLock = "/tmp/user_agent.lock";
// The search path of every program the library starts (common/spawn.h).
inline constexpr const char* kChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// The pending passkey challenges (one file each, owner-only).
inline constexpr const char* kPasskeyChallengeDir = "/usr/velk/etc/private/webauthn";
// Further fixed paths are added here by the code that needs them.
}  // namespace path

// The directory every fixed path is placed under: "" in an installed build.
std::string Root();

// The fixed path p as this process must use it.
std::string Fixed(std::string_view p);

}  // namespace velk
