// Reading the parameter line of a request (internal to the request code).
#pragma once

#include <functional>

namespace velk {
namespace cgi {

// kLoad: the rules of the parameter loader (a short body without a referrer
// fails, an oversized CONTENT_LENGTH fails). kLine: the rules of the raw line
// getter (a short body is returned as it arrived, an oversized length gives
// an empty line).
enum class BodyMode { kLoad, kLine };

// The POST body, or the query of HTTP_REFERER when the body arrives shorter
// than CONTENT_LENGTH; a heap line the caller frees. NULL when CONTENT_LENGTH
// is unset or on failure. Not decrypted. Only the bytes that arrive fill memory.
// A body above the setting "form_body_max_bytes" (default 1 MiB) is not
// read, one not complete within "form_body_timeout" seconds (default 60)
// is cut off there, and (kLoad) one of more than "form_body_max_params"
// pairs (default 10,000) is dropped: each is logged and treated as a body
// that arrived short.
char* ReadBodyLine(BodyMode mode);

// The pairs of the body under the rules of ReadBodyLine(kLoad), split and
// handed to store (decoded, in order) as the body arrives, so that only a
// piece of it is held at a time. True when the body was whole and within
// the limits: store had every pair. Otherwise false with *fallback what
// ReadBodyLine(kLoad) returns in that case (the referrer's query as a heap
// line, or NULL); what store was given is then to be dropped.
bool ReadBodyPairs(const std::function<void(const char* name, const char* value)>& store,
                   char** fallback);

// Why the last ReadBodyLine refused the body (VelkCgiParamBodyRefused).
int BodyRefused();

// VelkCgiGetGETParamLine and VelkCgiGetParamLine. The line of
// VelkCgiGetGETParamLine is a buffer of 65536 bytes (callers may use it
// all); with whole_buffer false (the library's own loading) it is only as
// large as the line.
char* GetGETParamLine(bool whole_buffer = true);
char* GetParamLine();

// A heap copy of QUERY_STRING, cut to 65534 characters, not decrypted; NULL
// when QUERY_STRING is unset or memory runs out. The buffer has 65536
// bytes, or (whole_buffer false) those of the line and its terminator.
char* QueryLine(bool whole_buffer);

}  // namespace cgi
}  // namespace velk
