// Where the fast reader stands in a frame's scan data, and how far it may look.
#pragma once

#include <cstdint>
#include <cstring>

// The frame's entropy-coded data as the fast reader sees them. From a
// position it may load 8 bytes at once when they lie before the next 0xFF
// ("plain bytes"): then no check of the bit-serial reader can fire on them,
// since no data run out and no 0xFF ends the data or stands before a marker.
// Near an 0xFF it gathers the bytes one by one, leaving the stuffed 0x00
// bytes out, and it counts those so that every position also has a bit
// offset in the data without them.
class zorvcScanWindow {
public:
    // A byte and the bit within it (0 = most significant). It never stands
    // on a stuffed 0x00, which the reader skips as soon as it finishes the
    // 0xFF before it.
    struct Position {
        unsigned char* byte;
        int bit;
    };

    // The fast reader's state: the data bits from the current position on
    // (left-aligned, bitsLeft of them checked for use). From plain bytes,
    // the position is only worked out when needed: it is bitsLeft bits
    // before the end of the 8 bytes loaded at `at`. Near an 0xFF, `at`
    // follows every step.
    struct Cursor {
        Position at;
        std::uint64_t bits;
        int bitsLeft;
        bool plain;                 // the bits came from 8 plain bytes at `at`
        std::int64_t stuffedBytes;  // stuffed 0x00 bytes passed since the start of the data
    };

    void begin(unsigned char* start, int length)
    {
        scanStart = start;
        scanEnd = start + length;
        findPlainEnd(start);
    }

    static Position positionOf(const Cursor& cursor)
    {
        if (!cursor.plain)
            return cursor.at;
        const int position = 64 - cursor.bitsLeft;  // bits loaded at cursor.at since its byte began
        return Position{cursor.at.byte + (position >> 3), position & 7};
    }

    // The bit offset of a position in the data without its stuffed bytes,
    // with stuffedBytes of them before it.
    std::int64_t unstuffedBitOf(Position at, std::int64_t stuffedBytes) const
    {
        return 8 * ((at.byte - scanStart) - stuffedBytes) + at.bit;
    }

    // The first 0xFF at or after the last search point (the end of the
    // data when there is none).
    const unsigned char* plainEnd() const { return plainScanEnd; }
    bool plainAt(const unsigned char* byte) const { return byte + 8 <= plainScanEnd; }

    // The reader has moved to `at`: past the known 0xFF, look for the next.
    void movedTo(const unsigned char* at)
    {
        if (at > plainScanEnd)
            findPlainEnd(at);
    }

    // The next 8 data bytes with the stuffed 0x00 bytes left out, the first
    // one most significant; false when they do not all lie inside the scan
    // data or an 0xFF among them is not followed by 0x00 there.
    bool peekStuffedBytes(const unsigned char* from, std::uint64_t& bits) const
    {
        std::uint64_t value = 0;
        for (int n = 0; n < 8; ++n) {
            if (from >= scanEnd)
                return false;
            const unsigned char byte = *from++;
            if (byte == 0xFF) {
                if (from >= scanEnd || *from != 0x00)
                    return false;
                ++from;
            }
            value = value << 8 | byte;
        }
        bits = value;
        return true;
    }

private:
    void findPlainEnd(const unsigned char* from)
    {
        const void* ff = std::memchr(from, 0xFF, static_cast<std::size_t>(scanEnd - from));
        plainScanEnd = ff != nullptr ? static_cast<const unsigned char*>(ff) : scanEnd;
    }

    const unsigned char* scanStart = nullptr;
    const unsigned char* scanEnd = nullptr;
    const unsigned char* plainScanEnd = nullptr;
};
