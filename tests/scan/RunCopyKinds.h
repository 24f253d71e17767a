#pragma once

// Tests that go through every run copy this processor can run: the widest
// is what the program uses, the narrower ones what other processors use.

#include <gtest/gtest.h>

#include <string>

#include "scan/encode/zorvcWideRunCopy.h"

namespace kelvarn_test {

class RunCopyKinds : public ::testing::TestWithParam<zorvcWideRunCopy::Kind> {
protected:
    void SetUp() override
    {
        if (GetParam() > zorvcWideRunCopy::widest())
            GTEST_SKIP() << "this processor cannot run that copy";
        zorvcWideRunCopy::chosen = GetParam();
    }
    void TearDown() override { zorvcWideRunCopy::chosen = zorvcWideRunCopy::widest(); }
};

inline auto allRunCopyKinds()
{
    return ::testing::Values(zorvcWideRunCopy::groupByGroup, zorvcWideRunCopy::sse2, zorvcWideRunCopy::shuffles,
                             zorvcWideRunCopy::wideShuffles, zorvcWideRunCopy::expands);
}

inline std::string runCopyKindName(const ::testing::TestParamInfo<zorvcWideRunCopy::Kind>& info)
{
    const char* const names[] = {"GroupByGroup", "Sse2", "Shuffles", "WideShuffles", "Expands"};
    return names[info.param];
}

}  // namespace kelvarn_test
