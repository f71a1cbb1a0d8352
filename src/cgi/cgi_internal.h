// Internals of the request functions that other parts of the library share.
#pragma once

struct VLIBCSzHash;

namespace velk {
namespace cgi {}
}  // namespace velk

extern "C" {

// The request method kind, read from REQUEST_METHOD at each call (any case):
// 2 for GET, 3 for HEAD, 1 for POST, any other method, or none. Decides
// whether "+" decodes to a blank (only kind 1: form bodies).
int VelkCgiRequestMethodKind(void);

}  // extern "C"
