// Share privilege caches of directory users: one text file per cache key
// under "/tmp", a line "<share>/rw" or "<share>/ro" per share the user may use.
#pragma once

#include <string>

namespace velk::identity {

// The two families of caches differ in file names and messages only (and
// in the domain join test before a missing cache is built).
struct ShareFamily {
  const char* stem;  // "cgi.ldap.validshare" or "cgi.domain.validshare"
  bool domain;
};

extern const ShareFamily kLdapFamily;
extern const ShareFamily kDomainFamily;

// The cache path of key (placed under the test root where there is one), or
// "" when the key cannot name a cache: empty, containing "/", or too long for
// the 63-character path limit, which would make two keys share a file.
std::string CachePath(const ShareFamily& family, const char* key);

// Opens the cache at path for reading when it can be trusted: a regular file
// (no link followed) owned by the effective user and not writable by group
// or others. -1 otherwise, with errno ENOENT when there is no trusted cache
// (an untrusted file counts as missing).
int OpenTrustedCache(const std::string& path);

int WriteCache(const ShareFamily& family, const char* user, const char* key);
int GetPrivilege(const ShareFamily& family, const char* share, const char* user, const char* key,
                 int* priv);
int CacheExists(const ShareFamily& family, const char* key);
int RemoveCache(const ShareFamily& family, const char* key);

// Removes every cache of the family named by stem (directory entries of
// "/tmp" that contain it) whose key no longer occurs in the file listPath.
// 0, or -1 when an argument is null or "/tmp" cannot be listed.
int CleanStaleCaches(const char* listPath, const char* stem);

}  // namespace velk::identity
