#pragma once

// The clock the serve benchmark's camera and viewers share: CLOCK_MONOTONIC
// in nanoseconds, the same for every process on the machine.

#include <cstdint>
#include <ctime>

namespace serve_bench {

inline std::int64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace serve_bench
