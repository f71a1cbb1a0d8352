// The ids of Windows domain users, kept in their session records.
#pragma once

#include <sys/types.h>

namespace velk::identity {

enum class IdKind { kUid, kGid };

// The uid or gid stored in the session record of sid, or (unsigned)-1.
// When user is not null the record must be that user's.
unsigned int DomainId(const char* sid, const char* user, IdKind kind);

// Reads text as an id: decimal digits only, no sign, no blanks, and below
// the all-ones value that stands for "no id". False otherwise.
bool ParseId(const char* text, unsigned int* id);

}  // namespace velk::identity
