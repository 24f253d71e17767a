// Byte arrays that are not filled in as they are sized: what they held
// survives growing, swapping and a growth that fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "common/AddressSanitizerBuild.h"
#include "common/zorvcUnfilledBytes.h"

namespace {

using kelvarn_test::underAddressSanitizer;

void fill(zorvcUnfilledBytes& bytes, std::size_t count, unsigned seed)
{
    for (std::size_t n = 0; n < count; ++n)
        bytes.data()[n] = static_cast<unsigned char>(n * 131 + seed);
}

std::size_t mismatches(const zorvcUnfilledBytes& bytes, std::size_t count, unsigned seed)
{
    std::size_t wrong = 0;
    for (std::size_t n = 0; n < count; ++n)
        wrong += bytes.data()[n] != static_cast<unsigned char>(n * 131 + seed);
    return wrong;
}

// From small heap blocks to ones the C library maps on their own (and
// remaps as they grow), and back down and up within what it has.
TEST(UnfilledBytes, GrowingAndShrinkingKeepTheBytesWritten)
{
    zorvcUnfilledBytes bytes;
    EXPECT_EQ(bytes.size(), 0u);
    const std::size_t sizes[] = {1, 100, 4096, 200000, 1 << 20, 3 << 20, 1000, 5 << 20};
    std::size_t written = 0;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::size_t kept = written < size ? written : size;
        bytes.resize(size);
        ASSERT_NE(bytes.data(), nullptr);
        EXPECT_EQ(bytes.size(), size);
        EXPECT_EQ(mismatches(bytes, kept, 7), 0u);
        fill(bytes, size, 7);
        written = size;
    }
}

TEST(UnfilledBytes, SwapExchangesBytesAndSizes)
{
    zorvcUnfilledBytes a, b;
    a.resize(300000);
    fill(a, 300000, 1);
    b.resize(10);
    fill(b, 10, 2);
    a.swap(b);
    EXPECT_EQ(a.size(), 10u);
    EXPECT_EQ(b.size(), 300000u);
    EXPECT_EQ(mismatches(a, 10, 2), 0u);
    EXPECT_EQ(mismatches(b, 300000, 1), 0u);
    // The room b had stays with it.
    b.resize(100);
    b.resize(300000);
    EXPECT_EQ(mismatches(b, 300000, 1), 0u);
}

// The scan window and the assembler fall back on other memory when an
// array cannot grow, and go on with what it held.
TEST(UnfilledBytes, AGrowthThatFailsChangesNothing)
{
    if (underAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer's heap stops the program on such a request";
    zorvcUnfilledBytes bytes;
    bytes.resize(5000);
    fill(bytes, 5000, 3);
    const unsigned char* const before = bytes.data();
    EXPECT_THROW(bytes.resize(SIZE_MAX - 100), std::bad_alloc);
    EXPECT_EQ(bytes.data(), before);
    EXPECT_EQ(bytes.size(), 5000u);
    EXPECT_EQ(mismatches(bytes, 5000, 3), 0u);
}

}  // namespace
