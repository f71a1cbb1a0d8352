// Internals of the authorization check, for white-box tests.
#pragma once

#include <ctime>

namespace velk {

namespace auth {
// 1 when a session last active at accessTime (seconds since the epoch) is
// still alive under a time-out of timeoutMin minutes (-1: never expires),
// else 0. An access time of 0 or less records a bad-parameter error.
int SessionTimeValid(int timeoutMin, time_t accessTime);
}  // namespace auth

// The sweep marker: may this process sweep the session store now? Only the
// first request in 60 seconds (across processes) does; it moves the marker's
// access time to now, creating the marker when missing.
bool SweepDue();
// Forgets the last sweep, so that the next request sweeps.
void RemoveSweepMarker();

}  // namespace velk
