// An unstuffed copy of a frame's scan data, for the fast reader.
#include "scan/decode/zorvcScanWindow.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "scan/coding/zorvcBaselineCoding.h"

zorvcScanWindow::zorvcScanWindow(std::size_t stretchLimit)
    : stretchLimit(std::max(stretchLimit, minimumStretch))
{
}

void zorvcScanWindow::makeRoom(std::size_t bytes)
{
    const std::size_t wanted = std::max(std::min(bytes, stretchLimit), minimumStretch);
    const std::size_t chunksWanted = (wanted >> chunkShift) + 2;
    try {
        // With some room to spare, so that frames a little larger than the
        // last ones do not grow it again.
        if (copy.size() < wanted + padding)
            copy.resize(wanted + wanted / 4 + padding);
        if (chunks.size() < chunksWanted)
            chunks.resize(chunksWanted + chunksWanted / 4);
        data = copy.data();
        chunkStuffed = chunks.data();
        room = std::min({copy.size() - padding, (chunks.size() - 2) << chunkShift, stretchLimit});
    } catch (const std::bad_alloc&) {
        // Stretch after stretch in the spare arrays: slower, but the same bits.
        data = spare;
        chunkStuffed = spareChunkStuffed;
        room = minimumStretch;
    }
}

void zorvcScanWindow::begin(unsigned char* start, int length, std::size_t reach)
{
    scanEnd = start + (length > 0 ? length : 0);
    makeRoom(std::min(static_cast<std::size_t>(scanEnd - start), reach));
    load(start, 0);
}

void zorvcScanWindow::load(unsigned char* from, std::int64_t unstuffedOffset)
{
    using Coding = zorvcBaselineCoding;
    stretchStart = from;
    base = unstuffedOffset;
    // In locals: the copy's byte stores could alias any member.
    unsigned char* const out = data;
    std::uint32_t* const counts = chunkStuffed;
    const unsigned char* const end = scanEnd;
    const std::size_t capacity = room;
    const unsigned char* in = from;
    std::size_t n = 0;
    std::size_t safe = SIZE_MAX;
    std::size_t stoppedAt = SIZE_MAX;
    bool reachesEnd = false;
    // Each stuffed 0xFF notes the count so far in the chunk after its own;
    // the chunks without one take the count before them below.
    std::memset(counts, 0, ((capacity >> chunkShift) + 2) * sizeof *counts);
    std::uint32_t stuffed = 0;
    while (n < capacity) {
        // The bytes before the next 0xFF; that one is looked at below.
        const std::size_t span = std::min(static_cast<std::size_t>(end - in), capacity - n);
        const std::size_t plainBytes = Coding::copyBytesBeforeFF(in, span, out + n);
        n += plainBytes;
        in += plainBytes;
        if (n == capacity)
            break;
        if (in == end) {
            reachesEnd = true;
            safe = n;
            break;
        }
        const unsigned char byte = *in;
        out[n++] = byte;
        if (byte != 0xFF) {
            ++in;
            continue;
        }
        if (end - in < 2 || in[1] != 0x00) {
            // Finishing this 0xFF ends the program: its bits stay for the
            // bit-serial reader.
            reachesEnd = true;
            safe = n - 1;
            stoppedAt = n - 1;
            break;
        }
        counts[((n - 1) >> chunkShift) + 1] = ++stuffed;
        in += 2;
    }
    if (safe == SIZE_MAX) {
        safe = n;
        reachesEnd = in == end;
    }
    // Counts only grow, and a chunk no 0xFF noted holds 0.
    for (std::size_t chunk = 1; chunk <= n >> chunkShift; ++chunk)
        counts[chunk] = std::max(counts[chunk], counts[chunk - 1]);
    last = reachesEnd;
    copied = n;
    safeBytes = safe;
    stuffedEnd = stoppedAt == SIZE_MAX ? n : stoppedAt;
    std::memset(out + n, 0, padding);
}

// Each 0xFF before the byte had a stuffed 0x00 after it, but one the stretch
// stopped at.
std::size_t zorvcScanWindow::stuffedBefore(std::size_t index) const
{
    const std::size_t chunk = index >> chunkShift;
    std::size_t count = chunkStuffed[chunk];
    const std::size_t end = std::min(index, stuffedEnd);
    for (std::size_t n = chunk << chunkShift; n < end; ++n)
        count += data[n] == 0xFF;
    return count;
}

zorvcScanWindow::Position zorvcScanWindow::positionOf(std::int64_t bit) const
{
    const std::size_t index = static_cast<std::size_t>(bit >> 3);
    return Position{stretchStart + index + stuffedBefore(index), static_cast<int>(bit & 7)};
}

std::int64_t zorvcScanWindow::bitAt(std::int64_t from, Position at, std::int64_t& unstuffedOffset) const
{
    const unsigned char* const start = positionOf(from).byte;
    std::int64_t index = (from >> 3) + (at.byte - start);
    // Every 0xFF the reader finished on the way had its stuffed 0x00 skipped.
    for (const unsigned char* byte = start; byte < at.byte; ++byte)
        index -= *byte == 0xFF;
    unstuffedOffset = base + index;
    const std::int64_t copiedBytes = static_cast<std::int64_t>(copied);
    if (index > copiedBytes || (index == copiedBytes && at.bit != 0))
        return -1;
    return 8 * index + at.bit;
}
