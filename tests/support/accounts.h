// The users of a test root: "/etc/passwd", "/etc/group" (the groups "root",
// "users" and "administrators") and, when asked, "/etc/shadow", written from
// one list of accounts.
#pragma once

#include <string>
#include <vector>

#include "support/root.h"

namespace vt {

struct Account {
  std::string name;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string home;      // "" gives "/home/<name>"
  bool admin = false;    // a member of "administrators"
  bool listed = false;   // named as a member of "users"
  bool expired = false;  // the shadow entry's account expired (day 1)
  std::string gecos;     // the passwd comment field
};

inline void WriteAccounts(const TempRoot& root, const std::vector<Account>& accounts,
                          bool with_shadow) {
  std::string passwd, shadow, users, admins;
  for (const Account& a : accounts) {
    const std::string home = a.home.empty() ? "/home/" + a.name : a.home;
    passwd += a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) + ":" + a.gecos +
              ":" + home + ":/bin/sh\n";
    shadow += a.name + (a.expired ? ":*:19000:0:99999:7::1:\n" : ":*:19000:0:99999:7:::\n");
    if (a.listed) users += (users.empty() ? "" : ",") + a.name;
    if (a.admin) admins += (admins.empty() ? "" : ",") + a.name;
  }
  root.Write("/etc/passwd", passwd);
  root.Write("/etc/group",
             "root:x:0:\nusers:x:100:" + users + "\nadministrators:x:101:" + admins + "\n");
  if (with_shadow) root.Write("/etc/shadow", shadow, 0600);
}

// An ordinary account (home "" gives "/home/<name>").
inline Account User(const std::string& name, unsigned uid, unsigned gid,
                    const std::string& home = "") {
  Account a;
  a.name = name;
  a.uid = uid;
  a.gid = gid;
  a.home = home;
  return a;
}

// The root account as every test root has it.
inline Account RootAccount() {
  Account a = User("root", 0, 0, "/root");
  a.gecos = "root";
  return a;
}

}  // namespace vt
