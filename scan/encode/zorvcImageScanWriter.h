// Writes a scan's bits twice at once: unstuffed for keeping, stuffed for output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/coding/zorvcBaselineCoding.h"
#include "scan/encode/zorvcBitAccumulator.h"
#include "scan/encode/zorvcWideRunCopy.h"

// One pass over a frame's bits that leaves them both as the scan image to
// keep for the next frame (unstuffed, zero-padded) and as the
// entropy-coded segment (each 0xFF followed by a stuffed 0x00, ITU-T T.81 (09/92)
// B.1.1.5, the last byte padded with 1 bits, F.1.2.3). The stuffed copy
// stops at `guard` (a group starting there is not written, and
// scanIncomplete says so); the image goes on. A group may write any of the
// 16 bytes from where it starts, past the end of the scan too: the caller
// leaves 16 bytes of room after the guard, and gives the image room for
// everything plus 8 bytes.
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

    // Appends the bits [from, to) of the bit string at `bytes` (most
    // significant bit first): a run of tiles copied to its new bit offset.
    // Up to 16 bytes past the byte of bit `to` may be read.
    //
    // After the first output group, which takes the pending bits, group i
    // is simply the 64 source bits from from - count + 64 i on: the shift
    // between source and image stays the same for the whole run. So each
    // group is one load, a double shift with the load before it, one store
    // to the image and one to the scan, with the state in locals (stores
    // through byte pointers could otherwise alias the writer's members).
    void putBitsFrom(const unsigned char* bytes, std::size_t from, std::size_t to)
    {
        const std::size_t length = to - from;
        if (static_cast<std::size_t>(count) + length < 64) {
            if (length > 0)
                putUpTo63(bitsAt64(bytes, from) >> (64 - length), static_cast<int>(length));
            return;
        }
        // The groups the run completes, and the bits left over after them.
        std::size_t groups = (static_cast<std::size_t>(count) + length) / 64;
        const int left = static_cast<int>((static_cast<std::size_t>(count) + length) % 64);
        std::size_t source = from;
        if (count > 0) {
            writeGroup((accu << (64 - count)) | (bitsAt64(bytes, from) >> count));
            source += static_cast<std::size_t>(64 - count);
            --groups;
        }
        copyGroups(bytes, source, groups);
        count = left;
        accu = left == 0 ? 0 : bitsAt64(bytes, to - static_cast<std::size_t>(left)) >> (64 - left);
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
        scanPos = zorvcBaselineCoding::putStuffedGroupWithRoom(scanPos, group);
    }

private:
    // `groups` groups of 64 bits from bit `source` of `bytes` on, written
    // to the image and stuffed to the scan; reads up to 16 bytes past the
    // byte of the last bit.
    void copyGroups(const unsigned char* bytes, std::size_t source, std::size_t groups)
    {
        using Coding = zorvcBaselineCoding;
        const unsigned char* in = bytes + source / 8;
        const unsigned int shift = static_cast<unsigned int>(source % 8);
        unsigned char* image = imagePos;
        unsigned char* scan = scanPos;
        while (groups > 0) {
            // Each group stuffs to at most 16 bytes: this many start before the guard.
            std::size_t safe = scan < guard ? static_cast<std::size_t>(guard - scan) / 16 : 0;
            if (safe == 0)
                break;
            safe = safe < groups ? safe : groups;
            groups -= safe;
            safe = zorvcWideRunCopy::copyPairs(in, image, scan, shift, safe);
            std::uint64_t high = Coding::loadBigEndian64(in);
            for (const unsigned char* const stop = in + 8 * safe; in != stop; in += 8) {
                const std::uint64_t low = Coding::loadBigEndian64(in + 8);
                const std::uint64_t group = shiftedGroup(high, low, shift);
                high = low;
                Coding::storeBigEndian64(image, group);
                image += 8;
                scan = Coding::putStuffedGroupWithRoom(scan, group);
            }
        }
        imagePos = image;
        scanPos = scan;
        // Near the guard: group by group, as writeGroup decides.
        for (; groups > 0; --groups, in += 8)
            writeGroup(shiftedGroup(Coding::loadBigEndian64(in), Coding::loadBigEndian64(in + 8), shift));
    }

    // The 64 bits `shift` bits into `high`, continued from `low`; (low >> 1)
    // >> (63 - shift) does without a shift by 64 when shift is 0.
    static std::uint64_t shiftedGroup(std::uint64_t high, std::uint64_t low, unsigned int shift)
    {
        return high << shift | (low >> 1) >> (63 - shift);
    }

    void writeByte(unsigned char byte) { scanPos = zorvcBaselineCoding::putStuffedByte(scanPos, byte); }

    unsigned char* imageBegin;
    unsigned char* imagePos;
    unsigned char* scanPos;
    unsigned char* guard;
    bool incomplete = false;
};
