// The client address: X-Forwarded-For and Client-IP behind a trusted proxy,
// the relay's token (HTTP_FARLINK_TOKEN) and the deny-list test over the
// forwarded elements. Whatever the headers say, the address written is a
// valid address in canonical text, cut to the buffer and terminated.
//
// Input: byte 0 picks REMOTE_ADDR and the buffer size; the rest is
// "forwarded NUL client-ip NUL relay-token".
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "velkcgi.h"

namespace {

void Put(const std::string& path, const std::string& text, mode_t mode) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  fputs(text.c_str(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

void Setup(const std::string& root) {
  static bool done = false;
  if (done) return;
  done = true;
  // The relay's key and session, so that tokens are checked for real; a
  // denied address 198.51.100.9 (five recent failures), and a tunnel.
  Put(root + "/etc/application_key.conf", "key=\"fuzzappkey\"\n", 0600);
  Put(root + "/tmp/.velkrelayd.env", "session=\"Sessi0nX\"\n", 0600);
  long now = static_cast<long>(time(nullptr));
  std::string attempts;
  for (int i = 0; i < 5; ++i) attempts += "198.51.100.9 " + std::to_string(now) + " VOS\n";
  for (const char* d :
       {"/usr/velk", "/usr/velk/etc", "/usr/velk/etc/private", "/usr/velk/etc/private/autoblock"})
    mkdir((root + d).c_str(), 0755);
  Put(root + "/usr/velk/etc/private/autoblock/attempts", attempts, 0600);
  mkdir((root + "/usr/velk/etc/relay").c_str(), 0755);
  Put(root + "/usr/velk/etc/relay/tunnel.map", "127.0.0.1 40001 203.0.113.7\n", 0644);
}

bool IsAddress(const char* text) {
  unsigned char bin[16];
  return inet_pton(AF_INET, text, bin) == 1 || inet_pton(AF_INET6, text, bin) == 1;
}

std::string Field(std::string& rest) {
  size_t nul = rest.find('\0');
  std::string head = rest.substr(0, nul);
  rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup(fuzz::Root());
  static const char* const kRemote[] = {"127.0.0.1", "::1", "10.0.0.9", "198.51.100.9"};
  const char* remote = kRemote[data[0] & 3];
  static const int kSizes[] = {46, 65, 16, 1};
  const int buf_size = kSizes[(data[0] >> 2) & 3];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string xff = Field(rest), client = Field(rest), token = Field(rest);

  setenv("REMOTE_ADDR", remote, 1);
  setenv("REMOTE_PORT", (data[0] & 0x10) ? "40001" : "5555", 1);
  setenv("HTTP_X_FORWARDED_FOR", xff.c_str(), 1);
  if (data[0] & 0x20)
    setenv("HTTP_CLIENT_IP", client.c_str(), 1);
  else
    unsetenv("HTTP_CLIENT_IP");
  if (data[0] & 0x40)
    setenv("HTTP_FARLINK_TOKEN", token.c_str(), 1);
  else
    unsetenv("HTTP_FARLINK_TOKEN");

  char* buf = static_cast<char*>(malloc(static_cast<size_t>(buf_size)));
  memset(buf, 'x', static_cast<size_t>(buf_size));
  int r = VelkCgiGetRemoteIP(buf, buf_size);
  if (r != 0) abort();  // REMOTE_ADDR is set
  if (strnlen(buf, static_cast<size_t>(buf_size)) == static_cast<size_t>(buf_size)) abort();
  // A buffer of the documented sizes holds a whole address: never a text
  // from the headers that is no address.
  if (buf_size >= 46 && !IsAddress(buf)) abort();
  free(buf);

  VelkCgiIsDeniedIP(client.c_str());
  return 0;
}
