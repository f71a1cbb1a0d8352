/*
 * Turns FastCGI records into bytes and back. On the way in, Fill gathers raw bytes in the reader's
 * buffer and Next cuts whole records off its front; the contents of a parameter stream, joined by
 * the caller, then go through DecodePairs. On the way out, the Append functions build records in a
 * string, and the Write functions send such a string to a descriptor.
 */
#include "fcgi.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/write_all.h"

namespace warm {
namespace {

using velk::WriteAll;

// length must fit in 16 bits and padding in 8, as higher bits are cut off. The last header byte
// keeps the zero it was filled with.
std::string Header(int type, int request_id, size_t length, size_t padding) {
  std::string h(FCGI_HEADER_LEN, '\0');
  h[0] = static_cast<char>(FCGI_VERSION_1);
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>((request_id >> 8) & 0xff);
  h[3] = static_cast<char>(request_id & 0xff);
  h[4] = static_cast<char>((length >> 8) & 0xff);
  h[5] = static_cast<char>(length & 0xff);
  h[6] = static_cast<char>(padding);
  return h;
}

// The top bit of the first byte selects the four-byte form: 80 00 01 2c gives 300. On false
// nothing is consumed.
bool ReadLength(std::string_view* data, size_t* len) {
  if (data->empty()) return false;
  unsigned char b0 = static_cast<unsigned char>((*data)[0]);
  if ((b0 & 0x80) == 0) {
    *len = b0;
    data->remove_prefix(1);
    return true;
  }
  if (data->size() < 4) return false;
  *len = (static_cast<size_t>(b0 & 0x7f) << 24) |
         (static_cast<size_t>(static_cast<unsigned char>((*data)[1])) << 16) |
         (static_cast<size_t>(static_cast<unsigned char>((*data)[2])) << 8) |
         static_cast<size_t>(static_cast<unsigned char>((*data)[3]));
  data->remove_prefix(4);
  return true;
}

void PutLength(size_t len, std::string* out) {
  if (len < 0x80) {
    out->push_back(static_cast<char>(len));
    return;
  }
  out->push_back(static_cast<char>(((len >> 24) & 0x7f) | 0x80));
  out->push_back(static_cast<char>((len >> 16) & 0xff));
  out->push_back(static_cast<char>((len >> 8) & 0xff));
  out->push_back(static_cast<char>(len & 0xff));
}

}  // namespace

RecordReader::~RecordReader() {
  // Growing to the capacity brings bytes left behind by erase() within reach of the wipe, without
  // a reallocation.
  buf_.resize(buf_.capacity());
  explicit_bzero(buf_.data(), buf_.size());
}

ssize_t RecordReader::Fill(bool dontwait) {
  char chunk[65536];
  for (;;) {
    ssize_t n =
        dontwait ? recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) : read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    return n;
  }
}

bool RecordReader::Next(Record* r) {
  if (buf_.size() < FCGI_HEADER_LEN) return false;
  const unsigned char* h = reinterpret_cast<const unsigned char*>(buf_.data());
  size_t length = (static_cast<size_t>(h[4]) << 8) | h[5];
  size_t total = FCGI_HEADER_LEN + length + h[6];
  if (buf_.size() < total) return false;
  // h points into buf_, so everything is read from it before the erase below.
  r->type = h[1];
  r->request_id = (h[2] << 8) | h[3];
  r->content.assign(buf_, FCGI_HEADER_LEN, length);
  buf_.erase(0, total);
  return true;
}

bool DecodePairs(std::string_view data, std::vector<std::pair<std::string, std::string>>* out) {
  while (!data.empty()) {
    size_t nlen = 0, vlen = 0;
    if (!ReadLength(&data, &nlen) || !ReadLength(&data, &vlen)) return false;
    // Subtracting, rather than adding the two lengths, cannot wrap: the first test ensures nlen
    // fits. Pairs decoded before a failure stay in out.
    if (data.size() < nlen || data.size() - nlen < vlen) return false;
    out->emplace_back(std::string(data.substr(0, nlen)), std::string(data.substr(nlen, vlen)));
    data.remove_prefix(nlen + vlen);
  }
  return true;
}

void EncodePair(std::string_view name, std::string_view value, std::string* out) {
  PutLength(name.size(), out);
  PutLength(value.size(), out);
  out->append(name);
  out->append(value);
}

void AppendStream(std::string* out, int type, int request_id, std::string_view data) {
  static const char kPad[8] = {0};
  // The body runs once even for empty data, which yields the zero-length record that ends a
  // stream.
  do {
    // 0xfff8 is the largest multiple of 8 a 16-bit length can hold, so only the last record may
    // need padding: 13 bytes get 3.
    size_t n = data.size() < 0xfff8 ? data.size() : 0xfff8;
    size_t padding = (8 - n % 8) % 8;
    out->append(Header(type, request_id, n, padding));
    out->append(data.substr(0, n));
    out->append(kPad, padding);
    data.remove_prefix(n);
  } while (!data.empty());
}

void AppendEndRequest(std::string* out, int request_id, uint32_t app_status, int protocol_status) {
  // The 8 bytes are four of app_status, high byte first, one of protocol_status and three zeros.
  out->append(Header(FCGI_END_REQUEST, request_id, 8, 0));
  out->push_back(static_cast<char>((app_status >> 24) & 0xff));
  out->push_back(static_cast<char>((app_status >> 16) & 0xff));
  out->push_back(static_cast<char>((app_status >> 8) & 0xff));
  out->push_back(static_cast<char>(app_status & 0xff));
  out->push_back(static_cast<char>(protocol_status));
  out->append(3, '\0');
}

bool WriteStream(int fd, int type, int request_id, std::string_view data) {
  std::string rec;
  AppendStream(&rec, type, request_id, data);
  return WriteAll(fd, rec.data(), rec.size());
}

bool WriteEndRequest(int fd, int request_id, uint32_t app_status, int protocol_status) {
  std::string rec;
  AppendEndRequest(&rec, request_id, app_status, protocol_status);
  return WriteAll(fd, rec.data(), rec.size());
}

}  // namespace warm
