#pragma once

// A timing over several runs: its median and the fastest and slowest run.

#include <algorithm>
#include <vector>

namespace kelvarn_bench {

struct Spread {
    double median, min, max;
};

inline Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {0, 0, 0};
    return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace kelvarn_bench
