// The 64-bit bit accumulator behind both scan writers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/coding/zorvcBaselineCoding.h"

// Gathers bit strings, most significant bit first, and hands them on in
// groups of 64 bits to Output::writeGroup (CRTP: the stuffing writer
// stuffs each group; the image and scan writer keeps it as it stands and
// stuffs a copy). Each put is a shift and an OR until the accumulator fills.
template <typename Output>
class zorvcBitAccumulator {
public:
    // Appends the low `length` bits of `bits` (length 0 to 32, higher bits 0).
    void put(std::uint32_t bits, int length)
    {
        if (count + length < 64) {
            accu = (accu << length) | bits;
            count += length;
            return;
        }
        // count is at least 32 here, so no shift below reaches 64.
        const int spill = count + length - 64;
        output().writeGroup((accu << (64 - count)) | (static_cast<std::uint64_t>(bits) >> spill));
        accu = bits & ((1u << spill) - 1u);
        count = spill;
    }

    // Appends the low `length` bits of `bits` (length 1 to 63, higher bits 0).
    void putUpTo63(std::uint64_t bits, int length)
    {
        if (count + length < 64) {
            accu = (accu << length) | bits;
            count += length;
            return;
        }
        // count is at least 1 here and spill at most 62: no shift reaches 64.
        const int spill = count + length - 64;
        output().writeGroup((accu << (64 - count)) | (bits >> spill));
        accu = bits & ((std::uint64_t{1} << spill) - 1u);
        count = spill;
    }

    // Appends 64 bits.
    void put64(std::uint64_t bits)
    {
        if (count == 0) {
            output().writeGroup(bits);
            return;
        }
        output().writeGroup((accu << (64 - count)) | (bits >> count));
        accu = bits & ((std::uint64_t{1} << count) - 1u);
    }

    // The 64 bits from bit `bit` of `bytes` on, the first most significant.
    static std::uint64_t bitsAt64(const unsigned char* bytes, std::size_t bit)
    {
        const unsigned char* p = bytes + (bit >> 3);
        const int shift = static_cast<int>(bit & 7);
        const std::uint64_t high = zorvcBaselineCoding::loadBigEndian64(p);
        return shift == 0 ? high : high << shift | p[8] >> (8 - shift);
    }

    // Appends a folded code word of the encoder tables (length in bits
    // 27-31, the bits below): the bit sink of zorvcBaselineCoding::codeACs.
    void putCodeWord(std::uint32_t word) { put(word & 0x7FFFFFF, static_cast<int>(word >> 27)); }

protected:
    std::uint64_t accu = 0;  // pending bits in the low `count` bits (above them: bits already handed on)
    int count = 0;           // 0..63 between calls

private:
    Output& output() { return static_cast<Output&>(*this); }
};
