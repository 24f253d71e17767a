// Writes an entropy-coded segment 64 bits at a time, stuffing every 0xFF.
#pragma once

#include <cstdint>

#include "scan/coding/zorvcBaselineCoding.h"
#include "scan/encode/zorvcBitAccumulator.h"

// Writes an entropy-coded segment: bit strings, most significant bit first,
// each 0xFF byte followed by a stuffed 0x00 (ITU-T T.81 (09/92) B.1.1.5), the last byte
// padded with 1 bits (F.1.2.3). The bytes depend only on the bit string, so
// they are exactly those of the converter's plain 32-bit encoder; this
// writer gathers the bits in groups of 64. It does not check the room: the
// caller has made sure the stuffed bytes fit.
class zorvcStuffedScanWriter : public zorvcBitAccumulator<zorvcStuffedScanWriter> {
public:
    explicit zorvcStuffedScanWriter(unsigned char* start) : pos(start) {}

    // Appends `length` bits packed most significant first from `bytes` on.
    // Up to 7 bytes past the bits may be read.
    void putPacked(const unsigned char* bytes, int length)
    {
        for (; length >= 64; length -= 64, bytes += 8)
            put64(zorvcBaselineCoding::loadBigEndian64(bytes));
        // The rest, under 64 bits, from one load (the slack covers it).
        if (length > 0)
            putUpTo63(zorvcBaselineCoding::loadBigEndian64(bytes) >> (64 - length), length);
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

    void writeGroup(std::uint64_t group) { pos = zorvcBaselineCoding::putStuffedGroup(pos, group); }

private:
    void writeByte(unsigned char byte) { pos = zorvcBaselineCoding::putStuffedByte(pos, byte); }

    unsigned char* pos;
};
