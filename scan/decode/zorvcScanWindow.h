// An unstuffed copy of the next stretch of a frame's scan data, for the fast reader.
#pragma once

#include <cstdint>

// The fast reader decodes from a copy of the scan data without its stuffed
// 0x00 bytes (T.81 B.1.1.5), one stretch of up to `capacity` bytes at a
// time, so that it may load 8 bytes from anywhere in it without looking for
// 0xFF. A stretch ends early where the bit-serial reader would stop: at the
// end of the data, or at an 0xFF that is the last byte or is not followed by
// 0x00 (that 0xFF is copied, but its bits are not counted as safe, since
// finishing it ends the program). Within the safe bits, no check of the
// bit-serial reader can fire, so the fast reader takes them as they are.
// Every position in the stretch maps back to its byte in the scan data, and
// forward to a bit offset in the data without its stuffed bytes.
class zorvcScanWindow {
public:
    // A byte of the scan data and the bit within it (0 = most significant).
    // It never stands on a stuffed 0x00, which the bit-serial reader skips
    // as soon as it finishes the 0xFF before it.
    struct Position {
        unsigned char* byte;
        int bit;
    };

    static constexpr int capacity = 8192;
    // Bytes after a stretch's copy that an 8-byte load may touch.
    static constexpr int padding = 16;

    // A new frame's scan data; the first stretch begins at its first byte.
    void begin(unsigned char* start, int length);

    // Copies the stretch that begins at `from`, a byte of the scan data
    // (not a stuffed 0x00) whose offset in the data without stuffed bytes
    // is `unstuffedOffset`.
    void load(unsigned char* from, std::int64_t unstuffedOffset);

    const unsigned char* bytes() const { return copy; }
    // Bits from the stretch's start that the fast reader may take.
    std::int64_t safeBits() const { return 8 * static_cast<std::int64_t>(safeBytes); }
    // The stretch reaches as far as the fast reader may ever go in this scan.
    bool isLast() const { return last; }
    // The bit offset, in the data without stuffed bytes, of a bit of the stretch.
    std::int64_t unstuffedBitOf(std::int64_t bit) const { return 8 * base + bit; }

    // Where a bit of the stretch (up to the end of its copy) lies in the scan data.
    Position positionOf(std::int64_t bit) const;
    // The bit of the stretch at a position the bit-serial reader reached
    // from `from` (a bit of the stretch); -1 when it lies beyond the copy.
    // `unstuffedOffset` gets the byte's offset in the data without stuffed bytes.
    std::int64_t bitAt(std::int64_t from, Position at, std::int64_t& unstuffedOffset) const;

private:
    unsigned char* scanEnd = nullptr;
    unsigned char* stretchStart = nullptr;  // the scan byte of the copy's first byte
    std::int64_t base = 0;                  // its offset in the data without stuffed bytes
    int copied = 0;                         // bytes in the copy
    int safeBytes = 0;                      // of them, the bytes whose bits are safe
    bool last = true;
    int ffCount = 0;
    mutable int ffHint = 0;  // where positionOf last found its count
    // The copy's indices of the 0xFF bytes whose stuffed 0x00 was left out, ascending.
    std::uint16_t ffIndex[capacity];
    unsigned char copy[capacity + padding];
};
