// Internals of logout and session maintenance, for white-box tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "velkcgi.h"

namespace velk {

namespace maint {
// The removal step of logout: under the store lock, reads the session's user
// name into user (1024 bytes), sets "USERNAME", deletes the session's
// access-time file and then its line. 1 on success, 0 on failure (the line
// could not be deleted: the session, without its access-time file, no longer
// authorizes and is dropped by the next sweep).
int RemoveSession(CgiContext* ctx, const char* sid, char* user);

// Deletes from sessFile the first line that contains text anywhere, under an
// exclusive lock on lockFile (the cache-clean logouts). 0 on success (also when
// no line holds the text), -1 on failure.
int RemoveLineHolding(const char* text, const char* sessFile, const char* lockFile);
}  // namespace maint

// One line of the five-field form "a:b:c:t1:t2" (without its newline) with
// amount added to t1 and t2, or false when the line is not in that form:
// not exactly five fields, t1 or t2 not a decimal number, or a sum that does
// not fit a long.
bool ShiftFiveFieldLine(std::string_view line, long amount, std::string* out);

// Takes an exclusive lock on a lock file in a directory that others may write
// (such as "/tmp"), as VelkCgiBeginCriticalSection does, but opens it without
// following links or blocking and trusts it only as a regular file of the
// effective user; a file it creates is owner-only. The descriptor, -1 when
// the lock was not had in time, -2 when the file cannot be opened or is not
// trusted.
int LockPrivateFile(const std::string& path, int timeoutMs);

}  // namespace velk
