// The device's serial numbers and crypt's salt characters.
//
// File "/usr/velk/etc/device.conf" (below the stand-in's root), key="value"
// lines: "custom_serial" (set by the owner, may be absent) and "serial"
// (the factory serial number).
#include <cstring>

#include "standin_root.h"
#include "velk_login.h"
#include "vlibc.h"

namespace {

int SerialKey(const char* key, char* buf, int size) {
  if (buf == nullptr || size < 1) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  char value[256];
  if (VLIBCFileGetKeyValue(standin::Path("/usr/velk/etc/device.conf").c_str(), key, value,
                           sizeof value, 0) <= 0) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  if (strlen(value) >= static_cast<size_t>(size)) {
    VLIBCErrSetEx(VLIBC_ERR_BUFFER_TOO_SMALL, __FILE__, __LINE__);
    return -1;
  }
  strcpy(buf, value);
  return 0;
}

}  // namespace

extern "C" {

int VLIBGetCustomSerialNumber(char* buf, int size) { return SerialKey("custom_serial", buf, size); }
int VLIBGetSerialNumber(char* buf, int size) { return SerialKey("serial", buf, size); }

char VLIBSystemTimeToSeed(long n) {
  static const char kAlphabet[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  long i = n % 64;
  if (i < 0) i += 64;
  return kAlphabet[i];
}

}  // extern "C"
