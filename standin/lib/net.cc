// Address types: which family an address text belongs to, by inet_pton.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "velksys.h"

extern "C" int VELKNetGetAddrType(const char* text) {
  if (text == nullptr) return VELK_NET_ADDR_INVALID;
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, text, buf) == 1) return VELK_NET_ADDR_IPV4;
  if (inet_pton(AF_INET6, text, buf) == 1) return VELK_NET_ADDR_IPV6;
  return VELK_NET_ADDR_INVALID;
}
