// Request-token helpers shared by the authorization check.
#pragma once

#include <string>

namespace velk {

// The token that the referer's query carries ("?VelkToken=..." or
// "&VelkToken=..."), cut to 99 characters; empty when none.
std::string RefererToken(const char* referer);

// Is the request exempt by the white list entry (already trimmed)?
// script: SCRIPT_FILENAME; query: QUERY_STRING (may be empty); method:
// REQUEST_METHOD (may be NULL).
bool WhiteListEntryMatches(const char* entry, const char* script, const char* query,
                           const char* method);

}  // namespace velk
