// The fast reader's place in an unstuffed copy of scan data, as a value.
#pragma once

#include <cstdint>

#include "scan/coding/zorvcBaselineCoding.h"

// The next bits of an unstuffed copy of scan data (see zorvcScanWindow),
// left-aligned in a 64-bit word loaded from the 8 bytes at `at`; `left` of
// them are still to be taken. A plain value of three words: the decoders
// keep a copy in locals, so that it stays in registers, and save or restore
// it by assignment. The copy must be padded so that a load of 8 bytes from
// any byte the reader reaches stays inside it.
class zorvcBitReader {
public:
    zorvcBitReader() = default;
    // Stands on bit `bit` of the copy at `bytes`.
    zorvcBitReader(const unsigned char* bytes, std::int64_t bit)
        : at(bytes + (bit >> 3)),
          bits(zorvcBaselineCoding::loadBigEndian64(at) << (bit & 7)),
          left(64 - static_cast<int>(bit & 7))
    {
    }

    // Loads the 8 bytes from the byte the reader stands in: at least 57
    // bits are loaded after it.
    void refill()
    {
        const int consumed = 64 - left;
        at += consumed >> 3;
        bits = zorvcBaselineCoding::loadBigEndian64(at) << (consumed & 7);
        left = 64 - (consumed & 7);
    }
    // The bits loaded, the next one most significant; below the `loaded()`
    // ones they are zero.
    std::uint64_t peek() const { return bits; }
    int loaded() const { return left; }
    // Takes n of the loaded bits.
    void drop(int n)
    {
        bits <<= n;
        left -= n;
    }
    // The bit it stands on, counted from `bytes`, the start of the copy.
    std::int64_t position(const unsigned char* bytes) const { return 8 * (at - bytes) + (64 - left); }

private:
    const unsigned char* at = nullptr;
    std::uint64_t bits = 0;
    int left = 0;
};
