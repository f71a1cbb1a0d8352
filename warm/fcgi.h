// The FastCGI records the warm server reads and writes (the protocol's
// constants and record layouts come from libfcgi's <fastcgi.h>).
#pragma once

#include <fastcgi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace warm {

struct Record {
  int type = 0;
  int request_id = 0;
  std::string content;
};

// Reads records from a connection, buffering what arrived.
class RecordReader {
 public:
  explicit RecordReader(int fd) : fd_(fd) {}
  // What it held of the request is overwritten.
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  // Takes one whole record out of the buffer; false when none is complete.
  bool Next(Record* r);
  // Reads what the connection has (one read): >0 bytes, 0 end of file, -1
  // error (EAGAIN when nothing is there and dontwait is set).
  ssize_t Fill(bool dontwait = false);
  // Takes bytes read elsewhere, as Fill would.
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // Hands over what was read but not taken as records (the caller then
  // overwrites it when done with it).
  std::string TakeBuffered() { return std::exchange(buf_, std::string()); }

 private:
  int fd_;
  std::string buf_;
};

// Appends the name-value pairs of a PARAMS stream; false when it is malformed.
bool DecodePairs(std::string_view data, std::vector<std::pair<std::string, std::string>>* out);
void EncodePair(std::string_view name, std::string_view value, std::string* out);

// Writes a record (or as many as data needs, for a stream type); an empty
// data of a stream type writes the stream's end. False on a write error.
bool WriteStream(int fd, int type, int request_id, std::string_view data);
// The same records, appended to out (to be written at once).
void AppendStream(std::string* out, int type, int request_id, std::string_view data);
void AppendEndRequest(std::string* out, int request_id, uint32_t app_status, int protocol_status);
bool WriteEndRequest(int fd, int request_id, uint32_t app_status, int protocol_status);

}  // namespace warm
