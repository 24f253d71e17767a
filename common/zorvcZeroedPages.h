// Zero-filled memory for the coefficient store, on huge pages where they pay.
#pragma once

#include <cstddef>

// A block of zeroed memory that the OS fills in only as it is touched. A
// store of several megabytes is written whole by the first full frame: on
// 4 KiB pages that is one page fault per 4 KiB, a good part of a short
// run's time. Blocks of at least one huge page are mapped on their own,
// starting on a huge page, and huge pages are asked for (Linux
// MADV_HUGEPAGE) for all of the block but the part after its last whole
// huge page, which stays on small pages: no byte more is resident than
// small pages would hold, unless that part fills three quarters of a huge
// page or more, which is then taken whole (at most 512 KiB more).
class zorvcZeroedPages {
public:
    // Null when there is no memory.
    static void* allocate(std::size_t bytes);
    // `bytes` as given to allocate; null does nothing.
    static void release(void* block, std::size_t bytes);
};
