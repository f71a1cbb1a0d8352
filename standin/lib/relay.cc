// The remote-access relay's tunnel map: which local connection ends are
// tunnels, and for which client.
//
// File "/usr/velk/etc/relay/tunnel.map" (below the stand-in's root), one
// tunnel a line, fields separated by blanks:
//
//   LOCAL_ADDRESS  LOCAL_PORT  CLIENT_ADDRESS
//
// all IPv4 ("127.0.0.1 40001 203.0.113.7"). "#" lines and malformed lines
// are ignored. The relay's environment file "/tmp/.velkrelayd.env" (key
// "session") and the application key "/etc/application_key.conf" (key
// "key") are plain key="value" files that the relay writes; the library
// reads them itself.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rewrite.h"
#include "standin_root.h"
#include "velk_login.h"
#include "vlibc.h"

extern "C" int VLIBRelayServiceTunnelMapGet(uint32_t addr, uint16_t port, uint32_t* client,
                                            void* reserved) {
  if (client == nullptr || reserved != nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::vector<std::string> lines;
  if (!standin::ReadLines(standin::Path("/usr/velk/etc/relay/tunnel.map"), &lines)) return 1;
  for (const std::string& l : lines) {
    if (l.empty() || l[0] == '#') continue;
    // "local-address port client-address"
    std::vector<std::string> w = standin::Words(l);
    long long p = 0;
    if (w.size() < 3 || !standin::WordNumber(w[1], &p) || p < 0 || p > 65535) continue;
    struct in_addr la, ca;
    if (inet_pton(AF_INET, w[0].c_str(), &la) != 1 || inet_pton(AF_INET, w[2].c_str(), &ca) != 1) {
      continue;
    }
    if (la.s_addr == addr && p == port) {
      *client = ca.s_addr;
      return 0;
    }
  }
  return 1;
}
