// Application privileges: may a user run an application from an address?
//
// File "/usr/velk/etc/app_priv.conf" (below the stand-in's root), one rule a
// line, fields separated by blanks or tabs:
//
//   USER  APPLICATION  ADDRESSES
//
//   USER         a user name, or "*" for every user
//   APPLICATION  an application identifier such as
//                "VELK.HUB.AudioDeck.Application", or "*" for every one
//   ADDRESSES    comma-separated client addresses written exactly as the
//                library passes them ("192.168.1.20", "::1"), or "*" for any
//
// Empty lines and lines starting with "#" are ignored, as are lines with
// fewer than three fields. A user has the privilege when some rule matches
// all three; there is no deny rule. Without the file nobody has any
// application privilege.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "standin_root.h"
#include "velksys.h"
#include "vlibc.h"

namespace {

bool FieldMatches(std::string_view field, std::string_view value) {
  return field == "*" || field == value;
}

bool AddressListMatches(std::string_view list, std::string_view addr) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (FieldMatches(item, addr)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

extern "C" int VLIBAppPrivUserHas(const char* user, const char* app, const char* clientAddr) {
  if (user == nullptr || app == nullptr || clientAddr == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return 0;
  }
  FILE* f = fopen(standin::Path("/usr/velk/etc/app_priv.conf").c_str(), "re");
  if (f == nullptr) return 0;
  int has = 0;
  char line[4096];
  while (has == 0 && fgets(line, sizeof line, f) != nullptr) {
    char* save = nullptr;
    const char* u = strtok_r(line, " \t\r\n", &save);
    if (u == nullptr || u[0] == '#') continue;
    const char* a = strtok_r(nullptr, " \t\r\n", &save);
    const char* addrs = strtok_r(nullptr, " \t\r\n", &save);
    if (a == nullptr || addrs == nullptr) continue;
    if (FieldMatches(u, user) && FieldMatches(a, app) && AddressListMatches(addrs, clientAddr))
      has = 1;
  }
  fclose(f);
  return has;
}
