// Zeroed blocks, small ones from the heap and big ones mapped on their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/AddressSanitizerBuild.h"
#include "common/zorvcZeroedPages.h"

namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

using kelvarn_test::underAddressSanitizer;

TEST(ZeroedPages, BlocksAreZeroWritableToTheLastByteAndReleased)
{
    // Around the huge page size, around the last part that takes a whole
    // huge page (three quarters of one), and the stores of 1280x960 and
    // 1920x1088.
    const std::size_t sizes[] = {0,
                                 1,
                                 768,
                                 4096,
                                 hugePage - 1,
                                 hugePage,
                                 hugePage + 1,
                                 hugePage + 3 * hugePage / 4 - 1,
                                 hugePage + 3 * hugePage / 4,
                                 4800 * 768,
                                 8160 * 768};
    for (int round = 0; round < 2; ++round) {
        for (std::size_t bytes : sizes) {
            SCOPED_TRACE(bytes);
            unsigned char* block = static_cast<unsigned char*>(zorvcZeroedPages::allocate(bytes));
            ASSERT_NE(block, nullptr);
            std::size_t nonZero = 0;
            for (std::size_t n = 0; n < bytes; ++n)
                nonZero += block[n] != 0;
            EXPECT_EQ(nonZero, 0u);
            if (bytes > 0) {
                std::memset(block, 0xA5, bytes);
                EXPECT_EQ(block[bytes - 1], 0xA5);
            }
            // Big blocks start on a huge page, so that all their whole huge
            // pages can be used (not under AddressSanitizer: heap blocks).
            if (bytes >= hugePage && !underAddressSanitizer) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % hugePage, 0u);
            }
            zorvcZeroedPages::release(block, bytes);
        }
    }
}

TEST(ZeroedPages, ManyBigBlocksAtOnceDoNotOverlap)
{
    std::vector<unsigned char*> blocks;
    const std::size_t bytes = 3 * hugePage / 2 + 123;
    for (int n = 0; n < 8; ++n) {
        unsigned char* block = static_cast<unsigned char*>(zorvcZeroedPages::allocate(bytes));
        ASSERT_NE(block, nullptr);
        std::memset(block, n + 1, bytes);
        blocks.push_back(block);
    }
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(blocks[n][0], n + 1);
        EXPECT_EQ(blocks[n][bytes - 1], n + 1);
        zorvcZeroedPages::release(blocks[n], bytes);
    }
}

TEST(ZeroedPages, ReleasingNullDoesNothing)
{
    zorvcZeroedPages::release(nullptr, 0);
    zorvcZeroedPages::release(nullptr, hugePage);
}

TEST(ZeroedPages, AnImpossibleSizeGivesNull)
{
    // AddressSanitizer's heap stops the program on such a request.
    if (underAddressSanitizer)
        GTEST_SKIP() << "heap blocks under AddressSanitizer";
    EXPECT_EQ(zorvcZeroedPages::allocate(SIZE_MAX - 100), nullptr);
}

}  // namespace
