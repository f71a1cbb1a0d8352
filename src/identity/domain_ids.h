// The uid and gid of the signed-in user: the platform's for local users, the
// session record's for Windows domain users.
#pragma once

#include <sys/types.h>

namespace velk::identity {

enum class IdKind { kUid, kGid };

// The uid or gid stored in the session record of sid, or (unsigned)-1.
// When user is not null the record must be that user's.
unsigned int DomainId(const char* sid, const char* user, IdKind kind);

// The uid or gid of user (VelkCgiUIDGet, VelkCgiGIDGet): a domain user's
// from the session record of sid, any other from the platform's users;
// (unsigned)-1 when there is none.
unsigned int UserId(const char* sid, const char* user, IdKind kind);

// Reads text as an id: decimal digits only, no sign, no blanks, and below
// the all-ones value that stands for "no id". False otherwise.
bool ParseId(const char* text, unsigned int* id);

}  // namespace velk::identity
