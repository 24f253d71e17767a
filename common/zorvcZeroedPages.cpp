// Zero-filled memory for the coefficient store, on huge pages where they pay.
#include "common/zorvcZeroedPages.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
#define KELVARN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARN_ADDRESS_SANITIZER 1
#endif
#endif

// Under AddressSanitizer every block comes from the heap, whose red zones
// catch a read or write past the store.
bool mappedOnItsOwn(std::size_t bytes)
{
#if defined(MADV_HUGEPAGE) && !defined(KELVARN_ADDRESS_SANITIZER)
    return bytes >= hugePageBytes;
#else
    (void)bytes;
    return false;
#endif
}

// The bytes mapped for a block: the block itself, or the whole of its last
// huge page when the block fills at least three quarters of it, so that
// this part too goes on a huge page for at most 512 KiB more. Each small
// page costs the kernel more than its share of a huge one: a 1280x960
// store (1.5 MiB past its first huge page, 388 small pages) is written by
// a one-frame process in 0.84 of the time on a huge page; a 1920x1088
// store fills all but 24 KiB of its last one.
std::size_t mappedBytes(std::size_t bytes)
{
    const std::size_t whole = bytes & ~(hugePageBytes - 1);
    const std::size_t rest = bytes - whole;
    return rest >= hugePageBytes - hugePageBytes / 4 ? whole + hugePageBytes : bytes;
}

}  // namespace

void* zorvcZeroedPages::allocate(std::size_t bytes)
{
    if (!mappedOnItsOwn(bytes))
        return std::calloc(bytes == 0 ? 1 : bytes, 1);
    // The block starts on a huge page, so that all but its last part lies in
    // whole huge pages: address space for one huge page more is taken, and
    // what lies before and after the block is given back.
    if (bytes > SIZE_MAX - 2 * hugePageBytes)
        return nullptr;
    const std::size_t length = mappedBytes(bytes);
    const std::size_t reserved = length + hugePageBytes;
    void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t first = (begin + hugePageBytes - 1) & ~(hugePageBytes - 1);
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t end = (first + length + page - 1) & ~(page - 1);
    if (first > begin)
        munmap(mapped, first - begin);
    if (begin + reserved > end)
        munmap(reinterpret_cast<void*>(end), begin + reserved - end);
#if defined(MADV_HUGEPAGE)
    // Only a hint: where the kernel declines, the pages are small.
    madvise(reinterpret_cast<void*>(first), length & ~(hugePageBytes - 1), MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(first);
}

void zorvcZeroedPages::release(void* block, std::size_t bytes)
{
    if (block == nullptr)
        return;
    if (!mappedOnItsOwn(bytes)) {
        std::free(block);
        return;
    }
    munmap(block, mappedBytes(bytes));
}
