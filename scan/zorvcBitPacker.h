#pragma once

#include <cstdint>
#include <cstring>

// Packs bit strings, most significant bit first, into bytes without any
// stuffing: the form in which the tile code cache keeps the coded bits of
// a tile. Bits are gathered and stored in groups of 64. The caller provides
// room (8 bytes beyond the bits, see finish); the packer never checks it.
class zorvcBitPacker {
public:
    explicit zorvcBitPacker(unsigned char* out) : pos(out), accu(0), count(0), total(0) {}

    // Appends the low `length` bits of `bits` (length 0 to 32, higher bits 0).
    void put(std::uint32_t bits, int length)
    {
        total += length;
        if (count + length < 64) {
            accu = (accu << length) | bits;
            count += length;
            return;
        }
        // count is at least 32 here, so no shift below reaches 64.
        const int spill = count + length - 64;
        store((accu << (64 - count)) | (static_cast<std::uint64_t>(bits) >> spill));
        accu = bits & ((1u << spill) - 1u);
        count = spill;
    }

    // Appends 64 bits.
    void put64(std::uint64_t bits)
    {
        total += 64;
        if (count == 0) {
            store(bits);
            return;
        }
        store((accu << (64 - count)) | (bits >> count));
        accu = bits & ((std::uint64_t{1} << count) - 1u);
    }

    // Appends the bits [from, to) of a bit string packed by a zorvcBitPacker
    // at `bytes`; up to 8 bytes past the last of them may be read.
    void putPackedBits(const unsigned char* bytes, int from, int to)
    {
        for (; to - from >= 32; from += 32)
            put(bitsAt(bytes, from), 32);
        if (to > from)
            put(bitsAt(bytes, from) >> (32 - (to - from)), to - from);
    }

    // Writes the pending bits, padded with zeros to a whole byte, and
    // returns the position after the last byte with bits in it. The pending
    // bits go out as one group of 8 bytes, so the room must extend 8 bytes
    // beyond that position; the bytes past it are left undefined.
    unsigned char* finish()
    {
        if (count > 0) {
            store(accu << (64 - count));
            pos += (count + 7) / 8 - 8;
        }
        count = 0;
        accu = 0;
        return pos;
    }

    // Bits appended so far.
    int bitsPut() const { return total; }

    // The 32 bits from bit `bit` of `bytes` on, the first most significant.
    static std::uint32_t bitsAt(const unsigned char* bytes, int bit)
    {
        const unsigned char* p = bytes + (bit >> 3);
        std::uint64_t value = 0;
        for (int n = 0; n < 8; ++n)
            value = value << 8 | p[n];
        return static_cast<std::uint32_t>((value << (bit & 7)) >> 32);
    }

private:
    // One 8-byte store: this is on the path of every cached tile.
    void store(std::uint64_t group)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        group = __builtin_bswap64(group);
        std::memcpy(pos, &group, sizeof group);
#else
        for (int n = 0; n < 8; ++n)
            pos[n] = static_cast<unsigned char>(group >> (56 - 8 * n));
#endif
        pos += 8;
    }

    unsigned char* pos;
    std::uint64_t accu;  // pending bits in the low `count` bits (above them: bits already stored)
    int count;           // 0..63 between calls
    int total;
};
