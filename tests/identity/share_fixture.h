// Shares, users and groups for the share cache tests.
#pragma once

#include <dirent.h>

#include <set>
#include <string>

#include "support/root.h"

namespace vt_share {

inline const char* kDb = "/usr/velk/etc/velkshare.db";
inline const char* kLdapCache = "/tmp/cgi.ldap.validshare.";
inline const char* kDomCache = "/tmp/cgi.domain.validshare.";

// "lena" (LDAP user, group staff) and "CORP\lena" (domain user, group
// "domain staff"); shares A (lena rw), B (staff ro), C (lena denied although
// staff may write), D (nobody), each a directory below /vol.
inline void WriteShares(const vt::TempRoot& root) {
  root.Write("/etc/passwd",
             "lena:x:1601:100::/home/lena:/bin/sh\n"
             "CORP\\lena:x:1701:1700::/home/clena:/bin/sh\n");
  root.Write("/etc/group",
             "users:x:100:\nstaff:x:200:lena\ndomain users:x:1700:\n"
             "domain staff:x:1701:CORP\\lena\n");
  for (const char* d : {"/vol/A", "/vol/B", "/vol/C", "/vol/D"}) root.Mkdir(d);
  root.Write(kDb,
             "# shares of the test device\n"
             "[A]\npath=\"" +
                 root.Path("/vol/A") +
                 "\"\nuser.lena=\"rw\"\n"
                 "user.CORP\\lena=\"rw\"\n"
                 "[B]\npath=\"" +
                 root.Path("/vol/B") +
                 "\"\ngroup.staff=\"ro\"\n"
                 "group.domain staff=\"ro\"\n"
                 "[C]\npath=\"" +
                 root.Path("/vol/C") +
                 "\"\nuser.lena=\"na\"\n"
                 "group.staff=\"rw\"\nuser.CORP\\lena=\"na\"\n"
                 "[D]\npath=\"" +
                 root.Path("/vol/D") + "\"\n");
}

// The names in the test root's /tmp.
inline std::set<std::string> TmpEntries(const vt::TempRoot& root) {
  std::set<std::string> names;
  if (DIR* d = opendir(root.Path("/tmp").c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

}  // namespace vt_share
