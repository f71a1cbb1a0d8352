// Owners for the resources the library takes: a descriptor, a stdio
// stream, a block from malloc, a json-c object. Each releases what it holds when it goes out of
// scope, so every error path gives back what it took.
#pragma once

#include <errno.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "common/write_all.h"

namespace velk {

// A file descriptor; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes now and reports close's result (a write error can show here).
  int Close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
// A stdio stream.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct MallocFree {
  void operator()(void* p) const { free(p); }
};
// A block from malloc (strdup, the parameter lines).
template <typename T>
using MallocPtr = std::unique_ptr<T, MallocFree>;

struct JsonPut {
  void operator()(json_object* o) const {
    if (o != nullptr) json_object_put(o);
  }
};
// A json-c object with its reference.
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

}  // namespace velk
