// velkautoblock: the auto-block service's command.
//
//   velkautoblock --attempt ADDRESS [TAG]   records one failed login
//   velkautoblock --reset ADDRESS           forgets the address's failures
//   velkautoblock --check ADDRESS           exit 0 when denied, 1 when not
//
// ADDRESS must be an IPv4 or IPv6 address; anything else is refused (exit
// 2) without touching the records. Files and rules: autoblock.cc.
#include <cstdio>
#include <cstring>
#include <string>

#include "autoblock.h"
#include "velk_login.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: velkautoblock --attempt ADDRESS [TAG] | --reset ADDRESS\n");
    return 2;
  }
  std::string addr = standin::CanonicalAddress(argv[2]);
  if (addr.empty()) {
    fprintf(stderr, "velkautoblock: not an address\n");
    return 2;
  }
  if (strcmp(argv[1], "--attempt") == 0 && argc <= 4) {
    if (!standin::AutoBlockAddAttempt(addr, argc == 4 ? argv[3] : "VOS")) {
      perror("velkautoblock");
      return 1;
    }
    return 0;
  }
  if (strcmp(argv[1], "--reset") == 0 && argc == 3) {
    return VELKAutoBlockResetByIP(addr.c_str()) < 0 ? 1 : 0;
  }
  if (strcmp(argv[1], "--check") == 0 && argc == 3) {
    return VELKAutoBlockIsDeniedIP(addr.c_str()) == 1 ? 0 : 1;
  }
  fprintf(stderr, "velkautoblock: bad arguments\n");
  return 2;
}
