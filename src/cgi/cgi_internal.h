// Internals of the request functions that other parts of the library share.
#pragma once

#include <cstring>
#include <functional>

extern "C" {

// The request method kind, read from REQUEST_METHOD at each call (any case):
// 2 for GET, 3 for HEAD, 1 for POST, any other method, or none. Decides
// whether "+" decodes to a blank (only kind 1: form bodies).
int VelkCgiRequestMethodKind(void);

}  // extern "C"

namespace velk {
namespace cgi {

inline constexpr int kMethodPost = 1;
inline constexpr int kMethodGet = 2;
inline constexpr int kMethodHead = 3;

// True when text holds a CR or LF: written into a response header, it would
// end that line and start one of whatever text follows (a NULL text holds
// none).
inline bool HasLineBreak(const char* text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// Splits a parameter line "a=1&b=2" in place: each "=" and "&" becomes a NUL,
// each value is decoded with VelkCgiDecodeParam (a failed decoding leaves the
// value as that decoding left it), and visit(name, value) is called per
// pair; it returns false to stop. Names are not decoded. A field without "="
// ends the line: it and everything after it are dropped, so "x&a=1" gives
// the name "x&a".
void ForEachPair(char* line, const std::function<bool(const char* name, const char* value)>& visit);

}  // namespace cgi
}  // namespace velk
