// Membership of the device in a Windows domain, as two settings of the
// system configuration "/etc/velkinfo.conf":
//   ads_joined="yes"     the device is joined (anything else: not joined)
//   ads_join_ok="no"     the join is broken: the domain cannot be reached or
//                        no longer trusts the device (default: works)
#include <cstring>
#include <string>

#include "standin_root.h"
#include "velk_share.h"
#include "vlibc.h"

namespace {

constexpr const char* kConf = "/etc/velkinfo.conf";

bool SettingIs(const char* key, const char* value) {
  char buf[64] = {0};
  std::string conf = standin::Path(kConf);
  if (VLIBCFileGetKeyValue(conf.c_str(), key, buf, sizeof buf, 0) <= 0) return false;
  return strcmp(buf, value) == 0;
}

}  // namespace

extern "C" {

int VELKWinADSJoined(void) {
  if (SettingIs("ads_joined", "yes")) return 0;
  VLIBCErrSetEx(VELK_WIN_ERR_NOT_JOINED, __FILE__, __LINE__);
  return 1;
}

int VELKWinTestJoin(int joined) {
  if (joined != 0) return joined;
  if (SettingIs("ads_join_ok", "no")) {
    VLIBCErrSetEx(VELK_WIN_ERR_JOIN_BROKEN, __FILE__, __LINE__);
    return 1;
  }
  return 0;
}

}  // extern "C"
