#pragma once
// Giving freed memory back to the system. glibc's malloc keeps what a thread frees in that
// thread's arena, and large blocks come from the heap as well once one of that size was
// freed: after a burst of large requests or a save of a large document the process keeps
// its peak resident size although little of it is in use.

#include <chrono>
#include <cstddef>

namespace pelkar {

// A request whose body read plus answer written reach this many bytes is large transient
// work: the server gives memory back after it.
inline constexpr size_t kLargeTransferBytes = size_t(1) << 20;

// A trim waits until no call came for kTrimQuiet, but no longer than kTrimLongest after
// the first call it answers.
inline constexpr std::chrono::milliseconds kTrimQuiet{250};
inline constexpr std::chrono::milliseconds kTrimLongest{10000};

// Asks for the free pages of every malloc arena to go back to the system (malloc_trim),
// and returns at once: the trim runs on a thread of its own, started on the first call and
// kept until the process ends. A trim takes each arena's lock in turn and, on a large heap,
// a tenth of a second; while large requests keep coming their memory is used again at
// once, so it waits for a pause in the calls (see kTrimQuiet) and covers every call made
// before it starts. Thread-safe; never throws. The environment variable
// PELKAR_KEEP_FREED_MEMORY=1, read once, turns it off, so that the memory benchmark can set
// the process without it beside the one with it.
void releaseFreedMemory() noexcept;

}  // namespace pelkar
