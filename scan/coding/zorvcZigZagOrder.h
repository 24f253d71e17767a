// The zigzag order of a block's coefficients (ITU-T T.81 (09/92) Figure A.6).
#pragma once

#include <cstdint>

// The order in which a scan codes the 64 coefficients of a block, and its
// inverse; written once, for the decoders, the encoders and the tables.
class zorvcZigZagOrder {
public:
    // Entry k: the natural (row-major) index of zigzag position k.
    static constexpr int natural[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    };

    template <typename Entry, int Size>
    struct Table {
        Entry entries[Size];
    };

    // Entry n: the zigzag position of natural index n.
    static const Table<unsigned char, 64> inverse;

    // `natural` as bytes with 16 more entries that all point at the last
    // coefficient: a run check that is off by one then stores a wrong value,
    // which the equivalence tests see, instead of writing outside the block.
    static constexpr int paddedEntries = 64 + 16;
    static const Table<std::uint8_t, paddedEntries> padded;

private:
    static constexpr Table<unsigned char, 64> makeInverse();
    static constexpr Table<std::uint8_t, paddedEntries> makePadded();
};

constexpr zorvcZigZagOrder::Table<unsigned char, 64> zorvcZigZagOrder::makeInverse()
{
    Table<unsigned char, 64> inverse{};
    for (int k = 0; k < 64; ++k)
        inverse.entries[natural[k]] = static_cast<unsigned char>(k);
    return inverse;
}

constexpr zorvcZigZagOrder::Table<std::uint8_t, zorvcZigZagOrder::paddedEntries> zorvcZigZagOrder::makePadded()
{
    Table<std::uint8_t, paddedEntries> padded{};
    for (int k = 0; k < paddedEntries; ++k)
        padded.entries[k] = static_cast<std::uint8_t>(k < 64 ? natural[k] : 63);
    return padded;
}

inline constexpr zorvcZigZagOrder::Table<unsigned char, 64> zorvcZigZagOrder::inverse = makeInverse();
inline constexpr zorvcZigZagOrder::Table<std::uint8_t, zorvcZigZagOrder::paddedEntries> zorvcZigZagOrder::padded =
    makePadded();
