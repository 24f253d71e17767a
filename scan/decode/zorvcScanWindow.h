// An unstuffed copy of a frame's scan data, for the fast reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/zorvcUnfilledBytes.h"
#include "scan/decode/zorvcBitReader.h"

// The fast reader decodes from a copy of the scan data without its stuffed
// 0x00 bytes (ITU-T T.81 (09/92) B.1.1.5), so that it may load 8 bytes from anywhere in
// it without looking for 0xFF. The copy is one stretch: it goes as far as
// the bit-serial reader could, or as far as the frame's blocks can reach,
// and the assembler then takes it as the frame's unstuffed bits. It ends
// early where that reader would stop: at
// the end of the data, or at an 0xFF that is the last byte or is not
// followed by 0x00 (that 0xFF is copied, but its bits are not counted as
// safe, since finishing it ends the program). Within the safe bits, no
// check of the bit-serial reader can fire, so the fast reader takes them as
// they are. Should memory for a whole copy run out, or a stretch limit be
// set (for tests), stretches of at least `minimumStretch` bytes follow one
// another. Every position in the stretch maps back to its byte in the scan
// data, and forward to a bit offset in the data without its stuffed bytes.
class zorvcScanWindow {
public:
    // A byte of the scan data and the bit within it (0 = most significant).
    // It never stands on a stuffed 0x00, which the bit-serial reader skips
    // as soon as it finishes the 0xFF before it.
    struct Position {
        unsigned char* byte;
        int bit;
    };

    // The stretch never holds fewer bytes than this, unless the data ends.
    static constexpr std::size_t minimumStretch = 8192;
    // Bytes after a stretch's copy that a load may touch, zero: the
    // assembler reads 64 bits past the last bit it copies, and the fast
    // reader's trial of a block near the end reads up to a block's worst
    // case and a load past the bit it starts on.
    static constexpr std::size_t padding = 256;

    // `stretchLimit`: the most bytes one stretch copies (at least
    // minimumStretch); by default no limit: one stretch as far as begin's
    // `reach`.
    explicit zorvcScanWindow(std::size_t stretchLimit = SIZE_MAX);
    // It points into itself.
    zorvcScanWindow(const zorvcScanWindow&) = delete;
    zorvcScanWindow& operator=(const zorvcScanWindow&) = delete;

    // A new frame's scan data; the first stretch begins at its first byte.
    // `reach`: the most bytes of the copy the reader can need (what the
    // frame's blocks can take); the copy need not hold more, however long
    // the data.
    void begin(unsigned char* start, int length, std::size_t reach = SIZE_MAX);

    // Copies the stretch that begins at `from`, a byte of the scan data
    // (not a stuffed 0x00) whose offset in the data without stuffed bytes
    // is `unstuffedOffset`.
    void load(unsigned char* from, std::int64_t unstuffedOffset);

    const unsigned char* bytes() const { return data; }
    // A reader on a bit of the stretch, and the bit a reader stands on.
    zorvcBitReader readerAt(std::int64_t bit) const { return zorvcBitReader(data, bit); }
    std::int64_t bitOf(const zorvcBitReader& reader) const { return reader.position(data); }
    // Bits from the stretch's start that the fast reader may take.
    std::int64_t safeBits() const { return 8 * static_cast<std::int64_t>(safeBytes); }
    // The stretch reaches as far as the fast reader may ever go in this scan.
    bool isLast() const { return last; }
    // The bit offset, in the data without stuffed bytes, of a bit of the stretch.
    std::int64_t unstuffedBitOf(std::int64_t bit) const { return 8 * base + bit; }

    // The copy of the scan from its first byte, as far as the reader has
    // gone and beyond, followed by `padding` bytes, when it is still the
    // first stretch; null when it is not, or is not in the array. The
    // caller may swap it for another array: the window then holds nothing
    // until the next begin.
    zorvcUnfilledBytes* wholeCopy() { return base == 0 && data == copy.data() ? &copy : nullptr; }

    // Where a bit of the stretch (up to the end of its copy) lies in the scan data.
    Position positionOf(std::int64_t bit) const;
    // The bit of the stretch at a position the bit-serial reader reached
    // from `from` (a bit of the stretch); -1 when it lies beyond the copy.
    // `unstuffedOffset` gets the byte's offset in the data without stuffed bytes.
    std::int64_t bitAt(std::int64_t from, Position at, std::int64_t& unstuffedOffset) const;

private:
    // Counts of left-out stuffed bytes, one per chunk of the copy: positions
    // are asked for seldom (at a frame's end and where the bit-serial reader
    // takes over), so a count for every 0xFF is not worth its memory.
    static constexpr int chunkShift = 6;

    static constexpr std::size_t spareChunks = (minimumStretch >> chunkShift) + 2;

    std::size_t stuffedBefore(std::size_t index) const;
    void makeRoom(std::size_t bytes);

    std::size_t stretchLimit;
    unsigned char* scanEnd = nullptr;
    unsigned char* stretchStart = nullptr;  // the scan byte of the copy's first byte
    std::int64_t base = 0;                  // its offset in the data without stuffed bytes
    std::size_t copied = 0;                 // bytes in the copy
    std::size_t safeBytes = 0;              // of them, the bytes whose bits are safe
    std::size_t stuffedEnd = 0;             // the bytes before it whose 0xFF bytes each had a 0x00 left out
    bool last = true;
    // The copy, `room` bytes and `padding` more, and per chunk of it the
    // stuffed bytes left out before the chunk: in the arrays on the heap, or
    // in the spare ones when memory for them ran out. The copy's bytes are
    // written by each load before they are read, its room to spare never.
    unsigned char* data = spare;
    std::size_t room = minimumStretch;
    std::uint32_t* chunkStuffed = spareChunkStuffed;
    zorvcUnfilledBytes copy;
    std::vector<std::uint32_t> chunks;
    unsigned char spare[minimumStretch + padding] = {};
    std::uint32_t spareChunkStuffed[spareChunks] = {};
};
