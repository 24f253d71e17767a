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
