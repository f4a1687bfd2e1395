#pragma once

namespace quelto::core {

// Gives the heap's free pages back to the system. A session's frames pass through many threads'
// heaps; what they freed stays resident until trimmed, so without this every session adds to
// the program's memory.
void giveFreeMemoryBack();

// How the program's heap should treat large blocks (frames of megabytes): mapped on their own,
// so they go back to the system the moment they are freed, instead of the threshold rising
// with the first ones and later ones filling per-thread heaps that never shrink. Called once at
// the start of the program, before any thread.
void mapLargeBlocksApart();

} // namespace quelto::core
