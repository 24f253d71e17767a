// An unstuffed copy of the next stretch of a frame's scan data, for the fast reader.
#include "scan/decode/zorvcScanWindow.h"

#include <algorithm>
#include <cstring>

#include "scan/encode/zorvcBaselineCoding.h"

void zorvcScanWindow::begin(unsigned char* start, int length)
{
    scanEnd = start + (length > 0 ? length : 0);
    load(start, 0);
}

void zorvcScanWindow::load(unsigned char* from, std::int64_t unstuffedOffset)
{
    using Coding = zorvcBaselineCoding;
    stretchStart = from;
    base = unstuffedOffset;
    ffCount = 0;
    ffHint = 0;
    last = false;
    const unsigned char* in = from;
    int n = 0;
    int safe = -1;
    while (n < capacity) {
        // The bytes before the next 0xFF; that one is looked at below.
        const std::size_t room = std::min(static_cast<std::size_t>(scanEnd - in), static_cast<std::size_t>(capacity - n));
        const std::size_t plainBytes = Coding::copyBytesBeforeFF(in, room, copy + n);
        n += static_cast<int>(plainBytes);
        in += plainBytes;
        if (n == capacity)
            break;
        if (in == scanEnd) {
            last = true;
            safe = n;
            break;
        }
        const unsigned char byte = *in;
        copy[n++] = byte;
        if (byte != 0xFF) {
            ++in;
            continue;
        }
        if (scanEnd - in < 2 || in[1] != 0x00) {
            // Finishing this 0xFF ends the program: its bits stay for the
            // bit-serial reader.
            last = true;
            safe = n - 1;
            break;
        }
        ffIndex[ffCount++] = static_cast<std::uint16_t>(n - 1);
        in += 2;
    }
    if (safe < 0) {
        safe = n;
        last = in == scanEnd;
    }
    copied = n;
    safeBytes = safe;
    std::memset(copy + n, 0, padding);
}

zorvcScanWindow::Position zorvcScanWindow::positionOf(std::int64_t bit) const
{
    const int index = static_cast<int>(bit >> 3);
    // Each 0xFF before the byte had a stuffed 0x00 after it. The reader
    // asks for positions further on nearly always, so the count goes on
    // from the last one asked for.
    int stuffedBefore = ffHint;
    if (stuffedBefore > 0 && ffIndex[stuffedBefore - 1] >= index)
        stuffedBefore = static_cast<int>(std::lower_bound(ffIndex, ffIndex + ffCount, index) - ffIndex);
    while (stuffedBefore < ffCount && ffIndex[stuffedBefore] < index)
        ++stuffedBefore;
    ffHint = stuffedBefore;
    return Position{stretchStart + index + stuffedBefore, static_cast<int>(bit & 7)};
}

std::int64_t zorvcScanWindow::bitAt(std::int64_t from, Position at, std::int64_t& unstuffedOffset) const
{
    const unsigned char* const start = positionOf(from).byte;
    std::int64_t index = (from >> 3) + (at.byte - start);
    // Every 0xFF the reader finished on the way had its stuffed 0x00 skipped.
    for (const unsigned char* byte = start; byte < at.byte; ++byte)
        index -= *byte == 0xFF;
    unstuffedOffset = base + index;
    if (index > copied || (index == copied && at.bit != 0))
        return -1;
    return 8 * index + at.bit;
}
