#pragma once

#include <chrono>
#include <functional>

namespace zorv::sys {

// How long after the last request the free pages are handed back: a burst of requests (a run
// of route changes, a session that settles and its page that follows) trims once.
inline constexpr std::chrono::milliseconds kHeapTrimDelay{1000};

// Asks for the heap's free pages to be handed back to the system a moment after a piece of
// work that freed much of what it used (a page taken down, a connection set up). The allocator
// keeps freed memory inside its heap, so without this a long-running app holds the peak of its
// last burst. Requests within kHeapTrimDelay of each other trim once, on the main thread; does
// nothing without a running application or on a C library that has no such call.
void scheduleHeapTrim();

// For tests: runs `trim` in place of the C library's call (an empty one restores it).
void replaceHeapTrimForTesting(std::function<void()> trim);
// For tests: the requests taken since the program started.
int heapTrimRequestsForTesting();

}  // namespace zorv::sys
