// The session time-out setting of the core utility library.
//
// Key "session_timeout" of the system configuration "/etc/velkinfo.conf"
// (below the stand-in's root), in minutes, e.g.
//
//   session_timeout="30"
//
// Without the file or the key the time-out is 15 minutes. A value that is
// not a whole decimal number (optionally negative) gives -1 with the error
// state set to the format error.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "standin_root.h"
#include "vlibc.h"

namespace {
constexpr int kDefaultMinutes = 15;
}

extern "C" int VLIBCConfGetVOSTimeout(void) {
  std::string conf = standin::Path("/etc/velkinfo.conf");
  char buf[64];
  int saved_code = VLIBCErrGet();
  if (VLIBCFileGetKeyValue(conf.c_str(), "session_timeout", buf, sizeof buf, 0) <= 0) {
    // A missing file or key is no error of the caller's: keep its error state.
    VLIBCErrSetEx(saved_code, VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return kDefaultMinutes;
  }
  errno = 0;
  char* end = nullptr;
  long v = strtol(buf, &end, 10);
  if (end == buf || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
    VLIBCErrSetEx(VLIBC_ERR_FORMAT, __FILE__, __LINE__);
    return -1;
  }
  return static_cast<int>(v);
}
