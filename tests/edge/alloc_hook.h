// Allocations that fail on demand: this test program's own malloc family
// (over glibc's) with a countdown. Armed with n, the first n allocations
// succeed and every one after them fails, as when memory is exhausted;
// operator new, which takes its memory from malloc, then throws
// std::bad_alloc. Allocations made by the platform's libraries (the
// stand-in, for the appliance's own) are not counted and always succeed.
// Not built under AddressSanitizer, whose allocator is the
// program's (the tests then skip).
#pragma once

#include <cstddef>

#include "support/memory.h"

namespace edgetest {

#ifndef VT_ADDRESS_SANITIZER
inline constexpr bool kHookBuilt = true;
#else
inline constexpr bool kHookBuilt = false;
#endif

// From now on, n allocations succeed and then every one fails.
void ArmAllocations(long n);
// Allocations succeed again. True when one failed since ArmAllocations.
bool DisarmAllocations();

}  // namespace edgetest
