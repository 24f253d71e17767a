#pragma once

#include <cstdint>
#include <cstring>

// Writes an entropy-coded segment: bit strings, most significant bit first,
// each 0xFF byte followed by a stuffed 0x00, the last byte padded with 1
// bits. The bytes depend only on the bit string, so they are exactly those
// of the converter's plain 32-bit encoder; this writer gathers the bits in
// groups of 64 to copy cached tile codes faster.
//
// It does not stop the program when the buffer is full: once a group would
// start at or beyond `guard`, it records the overflow and writes on from the
// start of the buffer, and the caller throws the result away and encodes
// the frame with the plain encoder, whose checks decide what happens. A
// group writes at most 16 bytes, so `guard` must leave that much room.
class zorvcStuffedScanWriter {
public:
    zorvcStuffedScanWriter(unsigned char* start, unsigned char* guard)
        : start(start), pos(start), guard(guard), accu(0), count(0), overflowed(false)
    {
    }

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
        writeGroup((accu << (64 - count)) | (static_cast<std::uint64_t>(bits) >> spill));
        accu = bits & ((1u << spill) - 1u);
        count = spill;
    }

    // Appends `length` bits stored by zorvcBitPacker from `bytes` on. Up to
    // 7 bytes past the bits may be read (the cache keeps that slack).
    void putPacked(const unsigned char* bytes, int length)
    {
        for (; length >= 64; length -= 64, bytes += 8)
            put64(loadBigEndian64(bytes));
        // The rest, under 64 bits, from one load (the slack covers it).
        if (length > 0)
            putUpTo63(loadBigEndian64(bytes) >> (64 - length), length);
    }

    // Pads the pending bits with 1 bits to a whole byte and writes them.
    void finish()
    {
        while (count > 0) {
            const int take = count < 8 ? count : 8;
            const unsigned int byte = static_cast<unsigned int>(accu >> (count - take)) & ((1u << take) - 1u);
            writeByte(static_cast<unsigned char>(byte << (8 - take) | (0xFFu >> take)));
            count -= take;
        }
    }

    unsigned char* end() const { return pos; }
    bool hasOverflowed() const { return overflowed; }

    static std::uint32_t loadBigEndian32(const unsigned char* p)
    {
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    }

    static std::uint64_t loadBigEndian64(const unsigned char* p)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return __builtin_bswap64(word);
#else
        return static_cast<std::uint64_t>(loadBigEndian32(p)) << 32 | loadBigEndian32(p + 4);
#endif
    }

private:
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
        writeGroup((accu << (64 - count)) | (bits >> spill));
        accu = bits & ((std::uint64_t{1} << spill) - 1u);
        count = spill;
    }

    // Appends 64 bits.
    void put64(std::uint64_t bits)
    {
        if (count == 0) {
            writeGroup(bits);
            return;
        }
        writeGroup((accu << (64 - count)) | (bits >> count));
        accu = bits & ((std::uint64_t{1} << count) - 1u);
    }

    void writeGroup(std::uint64_t group)
    {
        if (pos >= guard) {
            overflowed = true;
            pos = start;
        }
        // A byte is 0xFF exactly when its complement is a zero byte.
        const std::uint64_t inverted = ~group;
        if (((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) == 0) {
            storeBigEndian64(group);
            pos += 8;
            return;
        }
        for (int shift = 56; shift >= 0; shift -= 8)
            writeByte(static_cast<unsigned char>(group >> shift));
    }

    // One 8-byte store: the way of nearly every group.
    void storeBigEndian64(std::uint64_t group)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        group = __builtin_bswap64(group);
        std::memcpy(pos, &group, sizeof group);
#else
        for (int n = 0; n < 8; ++n)
            pos[n] = static_cast<unsigned char>(group >> (56 - 8 * n));
#endif
    }

    void writeByte(unsigned char byte)
    {
        *pos++ = byte;
        if (byte == 0xFF)
            *pos++ = 0x00;
    }

    unsigned char* start;
    unsigned char* pos;
    unsigned char* guard;
    std::uint64_t accu;  // pending bits in the low `count` bits (above them: bits already written)
    int count;           // 0..63 between calls
    bool overflowed;
};
