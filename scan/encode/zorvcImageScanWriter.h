// Writes a scan's bits twice at once: unstuffed for keeping, stuffed for output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/encode/zorvcBaselineCoding.h"
#include "scan/encode/zorvcBitAccumulator.h"

// One pass over a frame's bits that leaves them both as the scan image to
// keep for the next frame (unstuffed, zero-padded) and as the
// entropy-coded segment (each 0xFF followed by a stuffed 0x00, T.81
// B.1.1.5, the last byte padded with 1 bits, F.1.2.3). The stuffed copy
// stops at `guard` (a group starting there is not written, and
// scanIncomplete says so); the image goes on. The caller gives the image
// room for everything plus 8 bytes.
class zorvcImageScanWriter : public zorvcBitAccumulator<zorvcImageScanWriter> {
public:
    zorvcImageScanWriter(unsigned char* image, unsigned char* scan, unsigned char* guard)
        : imageBegin(image), imagePos(image), scanPos(scan), guard(guard)
    {
    }

    // Goes on after the first `from` bits already in the image (the scan
    // from `scan` on holds the stuffed bytes before the byte of bit `from`).
    zorvcImageScanWriter(unsigned char* image, std::size_t from, unsigned char* scan, unsigned char* guard)
        : imageBegin(image), imagePos(image + from / 8), scanPos(scan), guard(guard)
    {
        count = static_cast<int>(from % 8);
        accu = count == 0 ? 0 : static_cast<std::uint64_t>(*imagePos >> (8 - count));
    }

    std::size_t bitsPut() const { return 8 * static_cast<std::size_t>(imagePos - imageBegin) + static_cast<std::size_t>(count); }

    // Writes the pending bits: zero-padded into the image, 1-padded and
    // stuffed into the scan. Returns the number of bits.
    std::size_t finish()
    {
        const std::size_t bits = bitsPut();
        if (count > 0) {
            zorvcBaselineCoding::storeBigEndian64(imagePos, accu << (64 - count));
            imagePos += 8;
            while (count > 0 && !incomplete) {
                const int take = count < 8 ? count : 8;
                const unsigned int byte = static_cast<unsigned int>(accu >> (count - take)) & ((1u << take) - 1u);
                if (scanPos >= guard)
                    incomplete = true;
                else
                    writeByte(static_cast<unsigned char>(byte << (8 - take) | (0xFFu >> take)));
                count -= take;
            }
        }
        count = 0;
        accu = 0;
        return bits;
    }

    unsigned char* scanEnd() const { return scanPos; }
    bool scanIncomplete() const { return incomplete; }

    void writeGroup(std::uint64_t group)
    {
        zorvcBaselineCoding::storeBigEndian64(imagePos, group);
        imagePos += 8;
        if (scanPos >= guard) {
            incomplete = true;
            return;
        }
        scanPos = zorvcBaselineCoding::putStuffedGroup(scanPos, group);
    }

private:
    void writeByte(unsigned char byte) { scanPos = zorvcBaselineCoding::putStuffedByte(scanPos, byte); }

    unsigned char* imageBegin;
    unsigned char* imagePos;
    unsigned char* scanPos;
    unsigned char* guard;
    bool incomplete = false;
};
