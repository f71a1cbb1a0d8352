// The auto-block service's own operations, shared by the library calls of
// autoblock.cc and the command "velkautoblock".
#pragma once

#include <string>

namespace standin {

// The canonical text of a valid IPv4 or IPv6 address, "" otherwise.
std::string CanonicalAddress(const char* text);

// Records one failed login from addr (canonical text) with tag at the
// current time; false on failure (errno set).
bool AutoBlockAddAttempt(const std::string& addr, const char* tag);

// The current time, seconds since 1970; in a test build the variable
// VELKCGI_STANDIN_TIME (decimal seconds), when set, replaces the clock.
long long Now();

}  // namespace standin
