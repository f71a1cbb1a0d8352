// Users, groups and session records for the identity tests.
#pragma once

#include <string>

#include "support/root.h"

namespace vt_identity {

// Local users "velkanna" (1501, group 100, no administrator) and "velkben"
// (1502, group 100, member of "administrators"); domain users "CORP\dave"
// and "CORP\root" (an administrator) are known to the user database too.
inline void WriteUsers(const vt::TempRoot& root) {
  root.Write("/etc/passwd",
             "velkanna:x:1501:100::/home/velkanna:/bin/sh\n"
             "velkben:x:1502:100::/home/velkben:/bin/sh\n"
             "CORP\\dave:x:1026:1027::/home/dave:/bin/sh\n"
             "CORP\\root:x:1030:1027::/home/croot:/bin/sh\n");
  root.Write("/etc/group",
             "users:x:100:\n"
             "administrators:x:101:velkben,CORP\\root\n"
             "staff:x:200:velkanna\n"
             "domain users:x:1027:\n");
}

inline const char* kSessionList = "/usr/velk/etc/private/session/current.users";

// One session record line as login writes it (every value a string).
inline std::string Record(const std::string& id, const std::string& name_json,
                          const std::string& type, const std::string& uid_field,
                          const std::string& gid_field) {
  std::string r = "{ \"host\": \"127.0.0.1\", \"name\": \"" + name_json + "\", \"id\": \"" + id +
                  "\", \"pos\": \"1\", \"userType\": \"" + type + "\"";
  if (!uid_field.empty()) r += ", \"uid\": " + uid_field;
  if (!gid_field.empty()) r += ", \"gid\": " + gid_field;
  return r + " }\n";
}

// The session list holds lines; readable by the superuser only, as on the device.
inline void WriteSessions(const vt::TempRoot& root, const std::string& lines) {
  root.Write(kSessionList, lines, 0600);
}

}  // namespace vt_identity
