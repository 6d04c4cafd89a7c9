#pragma once
// Handing the memory freed by a training back to the operating system.

namespace discretizers {

/// Training allocates and frees buffers of several bytes per sample. The C library's allocator
/// raises its threshold for serving large blocks from fresh mappings once such a block has been
/// freed, so later blocks of that size come from its heap and stay resident after they are freed.
/// This returns the free pages of the heap to the system (glibc's malloc_trim), so that nothing
/// of a training's scratch stays resident after it. Elsewhere it does nothing.
void releaseFreedMemory();

/// True while a `DeferFreedMemoryRelease` lives on the calling thread.
bool freedMemoryReleaseDeferred();

/// Calls releaseFreedMemory when it goes out of scope, on every way out of a training: declared
/// first, it outlives the training's scratch. Does nothing while the release is deferred.
struct ReleaseFreedMemoryOnExit {
  ReleaseFreedMemoryOnExit() = default;
  ReleaseFreedMemoryOnExit(const ReleaseFreedMemoryOnExit&) = delete;
  ReleaseFreedMemoryOnExit& operator=(const ReleaseFreedMemoryOnExit&) = delete;
  ~ReleaseFreedMemoryOnExit() {
    if (!freedMemoryReleaseDeferred()) releaseFreedMemory();
  }
};

/// Suspends, on the calling thread and for its lifetime, the release at the end of each
/// training: for a caller that trains many columns and releases once when all are done.
/// glibc's malloc_trim walks every arena under its lock; called after each column by several
/// threads at once, it costs more than the trainings (and, after a cancelled one, holds the
/// stop back by seconds).
class DeferFreedMemoryRelease {
 public:
  DeferFreedMemoryRelease();
  ~DeferFreedMemoryRelease();
  DeferFreedMemoryRelease(const DeferFreedMemoryRelease&) = delete;
  DeferFreedMemoryRelease& operator=(const DeferFreedMemoryRelease&) = delete;
};

}  // namespace discretizers
