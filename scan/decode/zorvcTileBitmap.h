// The walk over a frame's tile bitmap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/coding/zorvcBaselineCoding.h"

// One bit per tile in raster order, the first tile in the most significant
// bit of the first byte. A null bitmap carries every tile; bits beyond the
// bytes the bitmap really holds count as 0.
class zorvcTileBitmap {
public:
    zorvcTileBitmap(const unsigned char* bits, int length)
        : bits(bits), bytes(length <= 0 ? 0 : static_cast<std::size_t>(length))
    {
    }

    // The first carried tile from `tile` on, or `tiles` if there is none. A
    // delta frame carries few tiles, so the bitmap is searched eight bytes
    // (64 tiles) at a time while eight are left, then a byte at a time.
    std::size_t nextCarried(std::size_t tile, std::size_t tiles) const
    {
        if (bits == nullptr)
            return tile;
        while (tile < tiles) {
            const std::size_t byteIndex = tile >> 3;
            if (byteIndex >= bytes)
                return tiles;
            const bool wide = bytes - byteIndex >= 8;
            const std::uint64_t word = wide ? zorvcBaselineCoding::loadBigEndian64(bits + byteIndex)
                                            : std::uint64_t{bits[byteIndex]} << 56;
            // The bits of this tile and the ones after it in the word.
            const std::uint64_t pending = word & (~std::uint64_t{0} >> (tile & 7));
            if (pending != 0) {
                const std::size_t found = (byteIndex << 3) + static_cast<std::size_t>(__builtin_clzll(pending));
                return found < tiles ? found : tiles;
            }
            tile = (byteIndex + (wide ? 8 : 1)) << 3;
        }
        return tiles;
    }

private:
    const unsigned char* bits;
    std::size_t bytes;
};
