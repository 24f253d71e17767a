// Unstuffed bit packing: the form in which cached tile codes are kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/encode/zorvcBaselineCoding.h"
#include "scan/encode/zorvcBitAccumulator.h"

// Packs bit strings, most significant bit first, into bytes without any
// stuffing: the form in which the tile code cache keeps the coded bits of
// a tile. Bits are stored in groups of 64. The caller provides room (8
// bytes beyond the bits, see finish); the packer never checks it.
class zorvcBitPacker : public zorvcBitAccumulator<zorvcBitPacker> {
public:
    explicit zorvcBitPacker(unsigned char* out) : begin(out), pos(out) {}

    // Appends the bits [from, to) of the bit string at `bytes` (most
    // significant bit first), 64 at a time: a run of tiles copied to its new
    // bit offset. Up to 16 bytes past the byte of bit `to` may be read.
    void putBitsFrom(const unsigned char* bytes, std::size_t from, std::size_t to)
    {
        for (; to - from >= 64; from += 64)
            put64(bitsAt64(bytes, from));
        if (to > from)
            putUpTo63(bitsAt64(bytes, from) >> (64 - (to - from)), static_cast<int>(to - from));
    }

    // Writes the pending bits, padded with zeros to a whole byte, and
    // returns the position after the last byte with bits in it. The pending
    // bits go out as one group of 8 bytes, so the room must extend 8 bytes
    // beyond that position; the bytes past it are left undefined.
    unsigned char* finish()
    {
        if (count > 0) {
            writeGroup(accu << (64 - count));
            pos += (count + 7) / 8 - 8;
        }
        count = 0;
        accu = 0;
        return pos;
    }

    // Bits appended so far (before finish).
    std::size_t bitsPut() const { return 8 * static_cast<std::size_t>(pos - begin) + static_cast<std::size_t>(count); }

    // The 64 bits from bit `bit` of `bytes` on, the first most significant.
    static std::uint64_t bitsAt64(const unsigned char* bytes, std::size_t bit)
    {
        const unsigned char* p = bytes + (bit >> 3);
        const int shift = static_cast<int>(bit & 7);
        const std::uint64_t high = zorvcBaselineCoding::loadBigEndian64(p);
        return shift == 0 ? high : high << shift | p[8] >> (8 - shift);
    }

    // One 8-byte store: this is on the path of every cached tile.
    void writeGroup(std::uint64_t group)
    {
        zorvcBaselineCoding::storeBigEndian64(pos, group);
        pos += 8;
    }

private:
    unsigned char* begin;
    unsigned char* pos;
};
