// Puts a frame's output scan together from the last one and the camera's.
#include "scan/incremental/zorvcScanAssembler.h"

#include <cstring>
#include <new>

#include "scan/coding/zorvcBaselineCoding.h"
#include "scan/encode/zorvcImageScanWriter.h"
#include "scan/encode/zorvcStuffedScanWriter.h"

namespace {

using Coding = zorvcBaselineCoding;
using Layout = zorvcTileLayout;
using Position = zorvcScanWindow::Position;

// Room one tile's code can need, read from the camera or written.
constexpr std::size_t maxTileBytes = (Layout::blocksPerTile * Coding::maxBlockBits + 7) / 8;
// Bytes beyond the bits that a 64-bit load or store may reach.
constexpr std::size_t slackBytes = 32;
// What a tile's three boundary DC codes can grow by when they are coded
// against another tile: each with its additional bits takes at most
// 9 + 11 (luminance, K.3) or 11 + 11 bits (chrominance, K.4), 64 in all.
constexpr std::size_t boundaryCodeBytes = 8;

// DC values of a tile: first luminance block, Cb, Cr (what its boundary
// codes code) and the last luminance block, Cb, Cr (what the next tile's
// boundary codes are taken against).
struct TileDCs {
    std::int16_t own[Layout::components];
    std::int16_t last[Layout::components];
    bool internalOutOfRange;  // a DC difference between its luminance blocks
};

std::int16_t dcOf(const std::int16_t* blocks, int block) { return blocks[Layout::blockOffset(block)]; }

TileDCs dcsOf(const std::int16_t* blocks)
{
    using L = Layout;
    TileDCs dcs{{dcOf(blocks, L::firstBlockOf[L::luminance]), dcOf(blocks, L::firstBlockOf[L::cb]),
                 dcOf(blocks, L::firstBlockOf[L::cr])},
                {dcOf(blocks, L::lastBlockOf[L::luminance]), dcOf(blocks, L::lastBlockOf[L::cb]),
                 dcOf(blocks, L::lastBlockOf[L::cr])},
                false};
    for (int b = 1; b < Layout::luminanceBlocks; ++b)
        if (!Coding::dcDifferenceCodable(Coding::dcDifference(dcOf(blocks, b), dcOf(blocks, b - 1))))
            dcs.internalOutOfRange = true;
    return dcs;
}

bool samePredecessor(const std::int16_t* a, const std::int16_t* b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

bool boundariesCodable(const std::int16_t* own, const std::int16_t* predecessor)
{
    for (int part = 0; part < 3; ++part)
        if (!Coding::dcDifferenceCodable(Coding::dcDifference(own[part], predecessor[part])))
            return false;
    return true;
}

}  // namespace

zorvcScanAssembler::BufferLimits zorvcScanAssembler::limitsFor(std::size_t encoderBufferSize)
{
    BufferLimits limits{};
    // The plain encoder writes a group only while a whole stuffed group fits
    // before the buffer's end; the final flush checks the same limit.
    limits.lastGroupOffset = encoderBufferSize - Coding::maxStuffedGroupBytes;
    // An image longer than this cannot be written within the buffer: its
    // first 4-byte groups alone reach past the last offset, stuffing or not.
    limits.maxImageBits = 8 * (limits.lastGroupOffset + 1) + 32;
    limits.imageCapacity = limits.maxImageBits / 8 + maxTileBytes + slackBytes;
    // The smallest tile code is 32 bits (four luminance blocks of DC 00 and
    // EOB 1010, two chrominance blocks of 00 00).
    limits.maxTiles = encoderBufferSize / 4;
    limits.bufferSize = encoderBufferSize;
    return limits;
}

// The plain encoder's write position after all the 4-byte groups of a bit
// string: four bytes per group and one more per 0xFF among them.
std::size_t zorvcScanAssembler::offsetAfterGroups(const unsigned char* bits, std::size_t length) const
{
    const std::size_t groupBytes = length / 32 * 4;
    // Stuffing at most doubles the bytes: then there is no need to count.
    if (2 * groupBytes <= limits.lastGroupOffset)
        return groupBytes;
    return groupBytes + Coding::countFFBytes(bits, groupBytes);
}

// The new image, tile after tile: the code of a tile, with its parts noted.
class zorvcScanAssembler::ImageWriter {
public:
    // Writes the image from bit `from` on (the bits before it stay) and the
    // stuffed scan from `scan` on.
    ImageWriter(zorvcScanAssembler& owner, unsigned char* image, std::size_t from, unsigned char* scan,
                unsigned char* guard)
        : owner(owner), packer(image, from, scan, guard)
    {
    }

    std::size_t bitsPut() const { return packer.bitsPut(); }

    void copy(const unsigned char* bits, std::size_t from, std::size_t to) { packer.putBitsFrom(bits, from, to); }

    // The three boundary DC codes of a tile whose own DC values are `own`
    // (and lastLuminance in its last luminance block), taken against
    // `predecessor`, each followed by part p of it as putPart(p, packer)
    // appends it. False with no code for a difference.
    template <typename PutPart>
    bool writeTile(const std::int16_t* own, std::int16_t lastLuminance, const std::int16_t* predecessor,
                   TileParts& parts, PutPart putPart)
    {
        const std::size_t start = packer.bitsPut();
        for (int part = 0; part < Layout::components; ++part) {
            const int difference = Coding::dcDifference(own[part], predecessor[part]);
            if (!Coding::dcDifferenceCodable(difference))
                return false;
            packer.putCodeWord(Coding::dcCodeWord(part == 0 ? owner.luminanceCodes : owner.chrominanceCodes, difference));
            parts.partBegin[part] = static_cast<std::uint16_t>(packer.bitsPut() - start);
            putPart(part, packer);
            parts.partEnd[part] = static_cast<std::uint16_t>(packer.bitsPut() - start);
            parts.predecessor[part] = predecessor[part];
            parts.own[part] = own[part];
        }
        parts.lastLuminance = lastLuminance;
        return true;
    }

    // A tile coded from its coefficients, as the plain encoder codes them.
    // lastNonZero (six zigzag positions, from the decoder) may be null.
    bool writeFromStore(const std::int16_t* blocks, const std::uint8_t* lastNonZero, const std::int16_t* predecessor,
                        TileParts& parts)
    {
        const TileDCs dcs = dcsOf(blocks);
        if (dcs.internalOutOfRange)
            return false;
        int last[Layout::blocksPerTile];
        for (int b = 0; b < Layout::blocksPerTile; ++b) {
            if (lastNonZero != nullptr) {
                last[b] = lastNonZero[b];
                continue;
            }
            const std::int16_t* block = blocks + Layout::blockOffset(b);
            int k = 63;
            while (k > 0 && block[owner.zigzag[k]] == 0)
                --k;
            last[b] = k;
        }
        const int* const zigzag = owner.zigzag;
        const std::uint32_t* const luminance = owner.luminanceCodes;
        const std::uint32_t* const chrominance = owner.chrominanceCodes;
        return writeTile(dcs.own, dcs.last[0], predecessor, parts, [&](int part, zorvcImageScanWriter& out) {
            // The AC codes of the part's first block, then its other blocks
            // complete (luminance blocks 1-3 in part 0).
            const int first = Layout::firstBlockOf[part];
            const std::uint32_t* const codes = part == Layout::luminance ? luminance : chrominance;
            Coding::codeACs(blocks + Layout::blockOffset(first), zigzag, codes, last[first], out);
            for (int b = first + 1; b <= Layout::lastBlockOf[part]; ++b) {
                out.putCodeWord(Coding::dcCodeWord(codes, Coding::dcDifference(dcOf(blocks, b), dcOf(blocks, b - 1))));
                Coding::codeACs(blocks + Layout::blockOffset(b), zigzag, codes, last[b], out);
            }
        });
    }

    // A tile whose parts stand in `bits` from `start` on, given new
    // boundary codes against `predecessor`.
    bool writeWithNewBoundaries(const unsigned char* bits, std::size_t start, const TileParts& old,
                                const std::int16_t* predecessor, TileParts& parts)
    {
        return writeTile(old.own, old.lastLuminance, predecessor, parts, [&](int part, zorvcImageScanWriter& out) {
            out.putBitsFrom(bits, start + old.partBegin[part], start + old.partEnd[part]);
        });
    }

    std::size_t finish() { return packer.finish(); }
    unsigned char* scanEnd() const { return packer.scanEnd(); }
    bool scanIncomplete() const { return packer.scanIncomplete(); }

private:
    zorvcScanAssembler& owner;
    zorvcImageScanWriter packer;
};

// The walk over a frame's tiles while its scan is put together: the writer
// of the new image, the last image's bits (read from bit `base` on), the
// next tile to be written, and the run of unchanged tiles not yet copied.
struct zorvcScanAssembler::Walk {
    static constexpr std::size_t noRun = SIZE_MAX;
    ImageWriter& out;
    const unsigned char* old;
    std::size_t base;
    const std::int16_t* store;
    std::size_t tile;
    std::size_t runFrom = noRun;
    bool afterChange = false;  // the tile before changed, or was coded from the store
    // Every tile no longer valid is one the frame carries (the converter
    // forgets each before it decodes it): the tiles between them all hold.
    bool onlyCarriedInvalid = false;
};

zorvcScanAssembler::zorvcScanAssembler(const std::uint32_t* foldedCodes, const int* zigzag,
                                       std::size_t encoderBufferSize)
    : luminanceCodes(foldedCodes),
      chrominanceCodes(foldedCodes + Coding::entriesPerClass),
      zigzag(zigzag),
      limits(limitsFor(encoderBufferSize))
{
}

void zorvcScanAssembler::reset(std::size_t tiles)
{
    // A picture of more tiles than could ever be coded into the encoder
    // buffer (each tile takes at least 32 bits) gets no image: the plain
    // encoder stops at the full buffer anyway.
    tileCount = tiles <= limits.maxTiles ? tiles : 0;
    tilesReady = false;
    bufferScanBytes = 0;
    try {
        starts.assign(tileCount + 1, 0);
        valid.assign(tileCount, 0);
        invalidTiles = tileCount;
        firstInvalidTile = 0;
        parts.assign(tileCount, TileParts{});
        carried.clear();
        carried.reserve(tileCount);
        tilesReady = true;
    } catch (const std::bad_alloc&) {
        // No image: forgetTile must not reach into the arrays either.
        tileCount = 0;
        invalidTiles = 0;
        firstInvalidTile = 0;
        starts.clear();
        valid.clear();
        parts.clear();
        carried.clear();
    }
}

void zorvcScanAssembler::forgetAllTiles()
{
    if (!valid.empty())
        std::memset(valid.data(), 0, valid.size());
    invalidTiles = valid.size();
    firstInvalidTile = 0;
}

void zorvcScanAssembler::markAllValid()
{
    if (!valid.empty())
        std::memset(valid.data(), 1, valid.size());
    invalidTiles = 0;
    firstInvalidTile = valid.size();
}

void zorvcScanAssembler::beginFrame(const unsigned char* start, std::size_t tiles)
{
    scanStart = start;
    scanReusable = tiles > 0;
    tilesInOrder = 0;
    carried.clear();
    cameraEnd = Position{nullptr, 0};
    camera = nullptr;
    cameraEndBit = 0;
}

void zorvcScanAssembler::tileDecoded(std::size_t tile, const std::int16_t* store, const BlockTrace* traces,
                                     const std::int16_t* scanPredecessor)
{
    cameraEndBit = static_cast<std::size_t>(traces[Layout::blocksPerTile - 1].endBit);
    const std::int64_t start = traces[0].startBit;
    // Written where they are kept: parts put together on the stack and
    // copied would be read back in wider pieces than they were written,
    // which stalls. While the scan is reusable that is the image's own
    // entry: the tile is forgotten, and the walk over a frame never reads
    // the parts of a tile it carries.
    const bool reusable = scanReusable;
    if (!reusable)
        carried.emplace_back();
    TileParts& tileParts = reusable ? parts[tile] : carried.back().parts;
    for (int part = 0; part < Layout::components; ++part) {
        tileParts.partBegin[part] = static_cast<std::uint16_t>(traces[Layout::firstBlockOf[part]].afterDCBit - start);
        tileParts.partEnd[part] = static_cast<std::uint16_t>(traces[Layout::lastBlockOf[part]].endBit - start);
        tileParts.predecessor[part] = scanPredecessor[part];
    }
    bool canonical = true;
    for (int b = 0; b < Layout::blocksPerTile; ++b)
        canonical = canonical && traces[b].canonical;
    // Its DC values, while its coefficients are still in the cache.
    const std::int16_t* const blocks = store + Layout::tileOffset(tile);
    const TileDCs dcs = dcsOf(blocks);
    std::memcpy(tileParts.own, dcs.own, sizeof dcs.own);
    tileParts.lastLuminance = dcs.last[0];
    if (reusable) {
        // The camera's bits stand as our encoder would write them when its
        // boundary codes are taken against the DC values of the tile before
        // (always so when every tile is carried) and every difference has a
        // code. Every tile before this one was carried in order, and noted
        // in `parts`.
        std::int16_t predecessor[3] = {0, 0, 0};
        if (tile > 0)
            parts[tile - 1].followingPredecessor(predecessor);
        if (canonical && samePredecessor(scanPredecessor, predecessor) && !dcs.internalOutOfRange &&
            boundariesCodable(dcs.own, predecessor)) {
            starts[tile] = static_cast<std::uint32_t>(start);
            ++tilesInOrder;
            return;
        }
        stopReusingScan();
        carried.emplace_back();
        carried.back().parts = tileParts;
    }
    CameraTile& record = carried.back();
    record.tile = static_cast<std::uint32_t>(tile);
    record.start = static_cast<std::uint32_t>(start);
    for (int b = 0; b < Layout::blocksPerTile; ++b)
        record.lastNonZero[b] = static_cast<std::uint8_t>(traces[b].lastNonZero);
    record.canonical = canonical;
    record.internalOutOfRange = dcs.internalOutOfRange;
}

void zorvcScanAssembler::recordTilesInOrder()
{
    // Each was canonical, with its inner DC differences coded: lastNonZero
    // is only read for tiles that are not.
    for (std::size_t tile = 0; tile < tilesInOrder; ++tile) {
        carried.emplace_back();
        CameraTile& record = carried.back();
        record.tile = static_cast<std::uint32_t>(tile);
        record.start = starts[tile];
        record.parts = parts[tile];
        record.canonical = true;
        record.internalOutOfRange = false;
    }
}

// A frame's output scan, step by step: the camera's scan passed on whole
// where it can be; else the images made ready, the tiles written in order
// (runs of unchanged tiles copied, the others coded), and the segment
// finished where the plain encoder's groups would fit.
zorvcScanAssembler::Result zorvcScanAssembler::assemble(const std::int16_t* store, std::size_t tiles,
                                                        unsigned char* buffer, unsigned char*& end)
{
    if (!caches(tiles) || ((tilesInOrder != 0 || !carried.empty()) && camera == nullptr)) {
        ++frameCounts.declined;
        bufferScanBytes = 0;
        return needsPlainEncoder;
    }
    if (scanReusable && tilesInOrder == tiles)
        return passOnCameraScan(tiles, buffer, end);
    switch (prepareImages(tiles, buffer)) {
    case Preparation::unchangedScan:
        // Nothing changed since the last scan, which the buffer still holds.
        end = buffer + bufferScanBytes;
        ++frameCounts.unchanged;
        return scanWritten;
    case Preparation::outOfMemory:
        forgetAllTiles();
        bufferScanBytes = 0;
        ++frameCounts.declined;
        return needsPlainEncoder;
    case Preparation::ready:
        break;
    }
    bufferScanBytes = 0;  // written anew from here on
    // Where the last scan's bits are read (from bit `base` on) and the new
    // ones written.
    const bool inPlace = writesInPlace;
    const std::size_t keptBits = starts[keptTiles];
    unsigned char* const target = inPlace ? image.data() : nextImage.data();
    const std::size_t stuffedKept = keptBits / 8 + Coding::countFFBytes(target, keptBits / 8);
    frameCounts.bitsKept += static_cast<long>(keptBits);
    // The stuffed scan goes straight to the buffer; a group that would start
    // within 16 bytes of its end is left out, and decided at the finish.
    ImageWriter out(*this, target, keptBits, buffer + stuffedKept, buffer + limits.bufferSize - 16);
    Walk walk{out, inPlace ? nextImage.data() : image.data(), inPlace ? keptBits / 8 * 8 : 0, store, keptTiles};
    // Each carried tile was forgotten once and counted, so equal counts
    // mean the same tiles.
    walk.onlyCarriedInvalid = invalidTiles == carried.size();
    const Step written = writeTiles(walk, tiles);
    if (written != Step::goOn)
        return written == Step::declines ? declineFrame() : overflowFrame();
    const std::size_t bits = out.finish();
    starts[tiles] = static_cast<std::uint32_t>(bits);
    markAllValid();
    if (!finishSegment(out, target, bits, buffer, end))
        return overflowFrame();
    bufferScanAt = buffer;
    bufferScanBytes = static_cast<std::size_t>(end - buffer);
    if (!inPlace)
        image.swap(nextImage);
    ++frameCounts.assembled;
    return scanWritten;
}

// The output scan is the camera's bits from the start of its scan data to
// the end of the last tile: the bytes before the last partial one are that
// bit string stuffed as the writer would stuff it (the reader checked every
// 0xFF among them for its 0x00), so they are copied as they stand, and only
// the last byte is padded here (with 1 bits, ITU-T T.81 (09/92) F.1.2.3).
zorvcScanAssembler::Result zorvcScanAssembler::passOnCameraScan(std::size_t tiles, unsigned char* buffer,
                                                                unsigned char*& end)
{
    if (cameraEndBit > limits.maxImageBits ||
        offsetAfterGroups(camera->data(), cameraEndBit) > limits.lastGroupOffset)
        return bufferOverflows;
    const std::size_t wholeBytes = static_cast<std::size_t>(cameraEnd.byte - scanStart);
    unsigned char* out = buffer;
    std::memcpy(out, scanStart, wholeBytes);
    out += wholeBytes;
    if (cameraEnd.bit != 0) {
        const unsigned int kept = 0xFFu << (8 - cameraEnd.bit) & 0xFFu;
        const unsigned char last = static_cast<unsigned char>((*cameraEnd.byte & kept) | (~kept & 0xFFu));
        out = Coding::putStuffedByte(out, last);
    }
    end = out;
    bufferScanAt = buffer;
    bufferScanBytes = static_cast<std::size_t>(end - buffer);
    // Each tile's offset and parts were noted as it was decoded.
    starts[tiles] = static_cast<std::uint32_t>(cameraEndBit);
    markAllValid();
    image.swap(*camera);
    ++frameCounts.wholeScans;
    return scanWritten;
}

// Room for the new image: the last one's bits, each carried tile's bits or
// its worst case, and the boundary codes that may grow around it; tiles no
// longer valid are coded from the store, with room for each. (The converter
// forgets every carried tile before it decodes it, so the room for tiles
// no longer valid covers the carried ones a second time; the terms for
// carried tiles alone keep the room enough without that.) No image beyond
// the buffer's reach is written.
std::size_t zorvcScanAssembler::roomNeeded(std::size_t tiles, std::size_t invalid) const
{
    std::size_t needed = starts[tiles] / 8 + slackBytes;
    for (const CameraTile& record : carried)
        needed += record.canonical ? record.parts.partEnd[2] / 8u + 2 * boundaryCodeBytes
                                   : maxTileBytes + boundaryCodeBytes;
    needed += invalid * maxTileBytes;
    return needed < limits.imageCapacity ? needed : limits.imageCapacity;
}

// The tiles before the first changed one keep their bits, and their
// stuffed bytes stand in the buffer, so the scan is written from the first
// changed tile on. The image needs the kept bits before it and the last
// image's bits after them as the source, in two places: whichever part is
// shorter is copied. A long kept start stays where it is, and the rest of
// the last image is copied aside to be written over in place; a short one
// is copied into the other image, which then takes the last one's place.
zorvcScanAssembler::Preparation zorvcScanAssembler::prepareImages(std::size_t tiles, const unsigned char* buffer)
{
    const std::size_t limit = limits.imageCapacity / maxTileBytes;
    const std::size_t invalid = invalidTiles < limit ? invalidTiles : limit;
    const std::size_t firstInvalid = invalidTiles == 0 ? tiles : firstInvalidTile;
    const bool bufferHoldsScan = bufferScanBytes != 0 && bufferScanAt == buffer;
    if (invalid == 0 && carried.empty() && bufferHoldsScan)
        return Preparation::unchangedScan;
    keptTiles = 0;
    if (bufferHoldsScan) {
        keptTiles = carried.empty() ? tiles : carried.front().tile;
        keptTiles = firstInvalid < keptTiles ? firstInvalid : keptTiles;
    }
    const std::size_t keptBytes = starts[keptTiles] / 8;
    const std::size_t restBytes = starts[tiles] / 8 - keptBytes + slackBytes;
    writesInPlace = keptTiles != 0 && restBytes < keptBytes;
    try {
        const std::size_t needed = roomNeeded(tiles, invalid);
        // No image needs more than the buffer's reach, and room that is never
        // written takes no memory: an image that is too small grows once, to
        // all of that, and is not sized again frame after frame.
        const auto makeRoom = [this](zorvcUnfilledBytes& bytes, std::size_t wanted) {
            if (bytes.size() < wanted)
                bytes.resize(wanted > limits.imageCapacity ? wanted : limits.imageCapacity);
        };
        if (writesInPlace) {
            makeRoom(image, needed);
            makeRoom(nextImage, restBytes);
            std::memcpy(nextImage.data(), image.data() + keptBytes, restBytes);
        } else {
            makeRoom(nextImage, needed);
            makeRoom(image, slackBytes);
            // The kept bits, the last partial byte's included.
            if (keptTiles != 0)
                std::memcpy(nextImage.data(), image.data(), keptBytes + 1);
        }
    } catch (const std::bad_alloc&) {
        return Preparation::outOfMemory;
    }
    return Preparation::ready;
}

// Anything the plain encoder must decide leaves the image half rewritten:
// every tile is then coded afresh next time.
zorvcScanAssembler::Result zorvcScanAssembler::declineFrame()
{
    forgetAllTiles();
    ++frameCounts.declined;
    return needsPlainEncoder;
}

// The program stops there; should it go on all the same, the image no
// longer matches what the tiles say.
zorvcScanAssembler::Result zorvcScanAssembler::overflowFrame()
{
    forgetAllTiles();
    return bufferOverflows;
}

// Every tile before `tile` is in the image by now, with its DC values noted.
void zorvcScanAssembler::predecessorOf(std::size_t tile, std::int16_t* predecessor) const
{
    if (tile == 0) {
        predecessor[0] = predecessor[1] = predecessor[2] = 0;
        return;
    }
    parts[tile - 1].followingPredecessor(predecessor);
}

// Every tile in order: the unchanged ones before each carried tile, then
// the carried tile.
zorvcScanAssembler::Step zorvcScanAssembler::writeTiles(Walk& walk, std::size_t tiles)
{
    for (std::size_t next = 0; next <= carried.size(); ++next) {
        const std::size_t carriedTile = next < carried.size() ? carried[next].tile : tiles;
        // Around the carried tile the walk reads the parts of the tiles
        // before and after it, which copying the frames has pushed out of
        // the cache: asked for now, they come while the run before it is
        // copied.
        if (carriedTile < tiles) {
            __builtin_prefetch(&parts[carriedTile > 0 ? carriedTile - 1 : 0]);
            __builtin_prefetch(&parts[carriedTile + 1 < tiles ? carriedTile + 1 : carriedTile]);
            __builtin_prefetch(&starts[carriedTile + 1]);
        }
        Step step = writeUnchangedTiles(walk, carriedTile);
        if (step != Step::goOn)
            return step;
        if (!flushRun(walk, walk.tile))
            return Step::overflows;
        if (next == carried.size())
            break;
        step = writeCarriedTile(walk, carried[next]);
        if (step != Step::goOn)
            return step;
    }
    return Step::goOn;
}

// The tiles up to `upTo` that the frame did not carry: those whose bits in
// the image still hold join the run; after a changed tile one gets new
// boundary codes, and one no longer valid is coded from the store.
zorvcScanAssembler::Step zorvcScanAssembler::writeUnchangedTiles(Walk& walk, std::size_t upTo)
{
    // In a local, so that it stays in a register; a walk that fails is not
    // taken further.
    std::size_t tile = walk.tile;
    for (; tile < upTo; ++tile) {
        if (!walk.afterChange) {
            // Up to the next tile whose bits no longer hold, all join the run.
            const void* const invalid =
                walk.onlyCarriedInvalid ? nullptr : std::memchr(valid.data() + tile, 0, upTo - tile);
            const std::size_t stop = invalid == nullptr ? upTo
                                                        : static_cast<std::size_t>(
                                                              static_cast<const std::uint8_t*>(invalid) - valid.data());
            if (stop > tile && walk.runFrom == Walk::noRun)
                walk.runFrom = tile;
            tile = stop;
            if (tile == upTo)
                break;
        }
        // Here the tile is no longer valid, or the one before it changed.
        std::int16_t predecessor[3];
        predecessorOf(tile, predecessor);
        if (valid[tile] != 0 && samePredecessor(parts[tile].predecessor, predecessor)) {
            walk.afterChange = false;
            if (walk.runFrom == Walk::noRun)
                walk.runFrom = tile;
            continue;
        }
        if (!flushRun(walk, tile))
            return Step::overflows;
        const std::size_t at = walk.out.bitsPut();
        TileParts written{};
        bool coded;
        if (valid[tile] != 0) {
            // The tile before it changed: only its boundary DC codes do.
            coded = walk.out.writeWithNewBoundaries(walk.old, starts[tile] - walk.base, parts[tile], predecessor,
                                                    written);
            ++frameCounts.boundariesRecoded;
            walk.afterChange = false;
        } else {
            coded = walk.out.writeFromStore(walk.store + Layout::tileOffset(tile), nullptr, predecessor, written);
            ++frameCounts.tilesFromStore;
            walk.afterChange = true;
        }
        if (!coded)
            return Step::declines;
        parts[tile] = written;
        starts[tile] = static_cast<std::uint32_t>(at);
        if (tooLong(walk.out.bitsPut()))
            return Step::overflows;
    }
    walk.tile = tile;
    return Step::goOn;
}

// Runs of unchanged tiles whose bits in the image still hold: copied in one
// piece when the run ends. Their new offsets are taken in place:
// starts[tile] is read before it is written, tile after tile.
bool zorvcScanAssembler::flushRun(Walk& walk, std::size_t upTo)
{
    if (walk.runFrom == Walk::noRun)
        return true;
    const std::size_t from = starts[walk.runFrom];
    const std::size_t to = starts[upTo];
    const std::size_t at = walk.out.bitsPut();
    if (tooLong(at + (to - from)))
        return false;
    walk.out.copy(walk.old, from - walk.base, to - walk.base);
    // Modulo 2^32, which the offsets stay below.
    const std::uint32_t shift = static_cast<std::uint32_t>(at - from);
    std::uint32_t* const runStarts = starts.data();
    for (std::size_t tile = walk.runFrom; tile < upTo; ++tile)
        runStarts[tile] += shift;
    walk.runFrom = Walk::noRun;
    return true;
}

// A carried tile: the camera's bits as they stand where they are the
// encoder's, else its parts with new boundary codes, else coded from the
// store.
zorvcScanAssembler::Step zorvcScanAssembler::writeCarriedTile(Walk& walk, const CameraTile& record)
{
    const std::size_t tile = walk.tile;
    std::int16_t predecessor[3];
    predecessorOf(tile, predecessor);
    const std::size_t at = walk.out.bitsPut();
    TileParts written{};
    bool coded = true;
    if (!record.canonical) {
        coded = walk.out.writeFromStore(walk.store + Layout::tileOffset(tile), record.lastNonZero, predecessor, written);
    } else if (samePredecessor(record.parts.predecessor, predecessor)) {
        coded = !record.internalOutOfRange && boundariesCodable(record.parts.own, predecessor);
        if (coded)
            walk.out.copy(camera->data(), record.start, record.start + record.parts.partEnd[2]);
        written = record.parts;
    } else {
        coded = !record.internalOutOfRange &&
                walk.out.writeWithNewBoundaries(camera->data(), record.start, record.parts, predecessor, written);
    }
    if (!coded)
        return Step::declines;
    parts[tile] = written;
    starts[tile] = static_cast<std::uint32_t>(at);
    valid[tile] = 1;
    walk.afterChange = true;
    ++walk.tile;
    return tooLong(walk.out.bitsPut()) ? Step::overflows : Step::goOn;
}

// Near the end of the buffer, where the plain encoder's groups would start
// decides: if they all fit, so does the whole stuffed scan, which is then
// written from the image where the writer left groups out.
bool zorvcScanAssembler::finishSegment(const ImageWriter& out, const unsigned char* newImage, std::size_t bits,
                                       unsigned char* buffer, unsigned char*& end) const
{
    end = out.scanEnd();
    if (!out.scanIncomplete() && static_cast<std::size_t>(end - buffer) <= limits.lastGroupOffset)
        return true;
    if (offsetAfterGroups(newImage, bits) > limits.lastGroupOffset)
        return false;
    if (out.scanIncomplete()) {
        zorvcStuffedScanWriter writer(buffer);
        writer.putPacked(newImage, static_cast<int>(bits));
        writer.finish();
        end = writer.end();
    }
    return true;
}
