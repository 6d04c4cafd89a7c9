#include "discretizers/release_memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace discretizers {

namespace {
// Nesting depth of the deferrals alive on this thread.
thread_local int deferrals = 0;
}  // namespace

bool freedMemoryReleaseDeferred() { return deferrals > 0; }

DeferFreedMemoryRelease::DeferFreedMemoryRelease() { ++deferrals; }

DeferFreedMemoryRelease::~DeferFreedMemoryRelease() { --deferrals; }

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace discretizers
