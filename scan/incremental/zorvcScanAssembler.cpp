// Puts a frame's output scan together from cached tile codes.
#include "scan/incremental/zorvcScanAssembler.h"

#include <cstring>

#include "scan/encode/zorvcBaselineCoding.h"
#include "scan/encode/zorvcBitPacker.h"
#include "scan/encode/zorvcStuffedScanWriter.h"

namespace {

using Coding = zorvcBaselineCoding;
using Position = zorvcScanWindow::Position;

constexpr int blockEntries = 176;
constexpr std::size_t encoderBufferSize = 0x100000;
// The smallest tile code is 32 bits (four luminance blocks of DC 00 and EOB
// 1010, two chrominance blocks of 00 00).
constexpr std::size_t maxTilesInEncoderBuffer = encoderBufferSize / 4;

// The DC values a tile's boundary codes need, and whether a DC difference
// inside the tile is out of range.
zorvcTileCodeCache::TileCode tileDCs(const std::int16_t* blocks)
{
    zorvcTileCodeCache::TileCode code{};
    code.firstLumaDC = blocks[0];
    code.lastLumaDC = blocks[3 * 64];
    code.cbDC = blocks[4 * 64];
    code.crDC = blocks[5 * 64];
    for (int b = 1; b < 4; ++b)
        if (!Coding::dcDifferenceCodable(Coding::dcDifference(blocks[64 * b], blocks[64 * (b - 1)])))
            code.internalDCOutOfRange = true;
    return code;
}

// The scan bits from one position to another, the stuffed 0x00 after each
// 0xFF left out.
void packScanBits(zorvcBitPacker& packer, Position from, Position to)
{
    const unsigned char* byte = from.byte;
    if (byte == to.byte) {
        const int count = to.bit - from.bit;
        if (count > 0)
            packer.put((static_cast<std::uint32_t>(*byte) >> (8 - to.bit)) & ((1u << count) - 1u), count);
        return;
    }
    if (from.bit != 0) {
        packer.put(*byte & (0xFFu >> from.bit), 8 - from.bit);
        byte += *byte == 0xFF ? 2 : 1;
    }
    while (byte < to.byte) {
        if (to.byte - byte >= 8) {
            const std::uint64_t word = Coding::loadBigEndian64(byte);
            const std::uint64_t ffBytes = Coding::ffBytesOf(word);
            if (ffBytes == 0) {
                packer.put64(word);
                byte += 8;
                continue;
            }
            // The bytes before the first 0xFF and the 0xFF itself in one go,
            // then past its stuffed 0x00 (which lies before `to`).
            const int plainBytes = __builtin_clzll(ffBytes) >> 3;
            const int bits = 8 * plainBytes + 8;
            const std::uint64_t piece = word >> (64 - bits);
            if (bits > 32)
                packer.put(static_cast<std::uint32_t>(piece >> 32), bits - 32);
            packer.put(static_cast<std::uint32_t>(piece), bits > 32 ? 32 : bits);
            byte += plainBytes + 2;
            continue;
        } else if (to.byte - byte >= 4) {
            // The tail of a tile's bits, four bytes at a time where it can.
            const std::uint32_t word = Coding::loadBigEndian32(byte);
            if (Coding::ffBytesOf(static_cast<std::uint64_t>(word)) == 0) {
                packer.put(word, 32);
                byte += 4;
                continue;
            }
        }
        packer.put(*byte, 8);
        byte += *byte == 0xFF ? 2 : 1;
    }
    if (to.bit != 0)
        packer.put(static_cast<std::uint32_t>(*byte) >> (8 - to.bit), to.bit);
}

}  // namespace

zorvcScanAssembler::zorvcScanAssembler(const std::uint32_t* foldedCodes, const int* zigzag)
    : luminanceCodes(foldedCodes), chrominanceCodes(foldedCodes + blockEntries), zigzag(zigzag)
{
}

void zorvcScanAssembler::reset(std::size_t tiles)
{
    // A picture of more tiles than could ever be coded into the encoder
    // buffer (each tile takes at least 32 bits) gets no cache: the plain
    // encoder stops at the full buffer anyway, and the cache would only
    // take memory.
    cache.reset(tiles <= maxTilesInEncoderBuffer ? tiles : 0);
}

void zorvcScanAssembler::beginFrame(const unsigned char* start, std::size_t tiles)
{
    scanStart = start;
    scanReusable = tiles > 0;
}

void zorvcScanAssembler::tileDecoded(std::size_t tile, const std::int16_t* store, const BlockTrace* traces,
                                     const std::int16_t* scanPredecessor)
{
    reusableScanEnd = traces[5].end;
    const std::int16_t* const blocks = store + tile * 6 * 64;
    // The tile before this one holds its final coefficients for this frame
    // (decoded before it, or not carried), so the boundary DC codes can be
    // taken against it now.
    std::int16_t predecessor[3] = {0, 0, 0};
    if (tile > 0) {
        const std::int16_t* before = blocks - 6 * 64;
        predecessor[0] = before[3 * 64];
        predecessor[1] = before[4 * 64];
        predecessor[2] = before[5 * 64];
    }
    bool canonical = true;
    int lastNonZero[6];
    for (int b = 0; b < 6; ++b) {
        canonical = canonical && traces[b].canonical;
        lastNonZero[b] = traces[b].lastNonZero;
    }
    if (!canonical) {
        codeTileFromStore(tile, blocks, lastNonZero, predecessor);
        scanReusable = false;
        return;
    }
    if (scanPredecessor[0] != predecessor[0] || scanPredecessor[1] != predecessor[1] ||
        scanPredecessor[2] != predecessor[2]) {
        codeTileFromScan(tile, blocks, traces, predecessor);
        scanReusable = false;
        return;
    }
    // The tile's new code is the camera's bits as they stand.
    const bool asTheyStand = copyTileFromScan(tile, blocks, traces, predecessor) && !cache.code(tile).dcOutOfRange;
    scanReusable = asTheyStand && scanReusable;
}

bool zorvcScanAssembler::assemble(const std::int16_t* store, std::size_t tiles, unsigned char* buffer,
                                  std::size_t bufferSize, unsigned char*& end)
{
    if (!caches(tiles)) {
        ++frameCounts.declined;
        return false;
    }
    if (copyReusableScan(buffer, bufferSize, end)) {
        cache.compactIfWorthIt();
        ++frameCounts.wholeScans;
        return true;
    }
    // Far enough from the end that no group of 8 bytes can cross it; the
    // plain encoder's limit lies beyond this one.
    zorvcStuffedScanWriter out(buffer, buffer + bufferSize - 32);
    std::int16_t predictors[3] = {0, 0, 0};
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        const TileCode* code = &cache.code(tile);
        bool coded = true;
        if (!code->valid)
            coded = codeTileFromStore(tile, store + tile * 6 * 64, nullptr, predictors);
        else if (code->predecessor[0] != predictors[0] || code->predecessor[1] != predictors[1] ||
                 code->predecessor[2] != predictors[2]) {
            // The tile before it changed: only its boundary DC codes do.
            coded = recodeTileBoundary(tile, predictors);
            ++frameCounts.boundariesRecoded;
        }
        code = &cache.code(tile);
        if (!coded || code->dcOutOfRange) {
            ++frameCounts.declined;
            return false;
        }
        out.putPacked(cache.bytesOf(*code), code->bits);
        if (out.hasOverflowed()) {
            ++frameCounts.declined;
            return false;
        }
        predictors[0] = code->lastLumaDC;
        predictors[1] = code->cbDC;
        predictors[2] = code->crDC;
    }
    out.finish();
    if (out.hasOverflowed()) {
        ++frameCounts.declined;
        return false;
    }
    end = out.end();
    cache.compactIfWorthIt();
    ++frameCounts.assembled;
    return true;
}

// The output scan of such a frame is the camera's bits from the start of
// its scan data to the end of the last tile: the bytes before the last
// partial one are that bit string stuffed as the writer would stuff it
// (the reader checked every 0xFF among them for its 0x00), so they are
// copied as they stand, and only the last byte is padded here (with 1 bits,
// T.81 F.1.2.3). Frames whose scan comes near the end of the buffer take
// the usual way, whose checks decide about them.
bool zorvcScanAssembler::copyReusableScan(unsigned char* buffer, std::size_t bufferSize, unsigned char*& end) const
{
    if (!scanReusable || reusableScanEnd.byte == nullptr)
        return false;
    const std::size_t wholeBytes = static_cast<std::size_t>(reusableScanEnd.byte - scanStart);
    if (wholeBytes > bufferSize - 64)
        return false;
    unsigned char* out = buffer;
    std::memcpy(out, scanStart, wholeBytes);
    out += wholeBytes;
    if (reusableScanEnd.bit != 0) {
        const unsigned int kept = 0xFFu << (8 - reusableScanEnd.bit) & 0xFFu;
        const unsigned char last = static_cast<unsigned char>((*reusableScanEnd.byte & kept) | (~kept & 0xFFu));
        *out++ = last;
        if (last == 0xFF)
            *out++ = 0x00;
    }
    end = out;
    return true;
}

// Writes a new version of a tile's code: the three boundary DC codes taken
// against `predecessor`, each followed by the part that putPart(part, packer)
// appends. `code` brings the tile's DC values and internal range flag.
template <typename PutPart>
bool zorvcScanAssembler::writeTileCode(std::size_t tile, TileCode code, const std::int16_t* predecessor,
                                       PutPart putPart)
{
    unsigned char* const start = cache.beginTile();
    if (start == nullptr)
        return false;
    const std::int16_t dcs[3] = {code.firstLumaDC, code.cbDC, code.crDC};
    code.dcOutOfRange = code.internalDCOutOfRange;
    zorvcBitPacker packer(start);
    for (int part = 0; part < 3; ++part) {
        code.predecessor[part] = predecessor[part];
        const int difference = Coding::dcDifference(dcs[part], predecessor[part]);
        if (Coding::dcDifferenceCodable(difference))
            packer.putCodeWord(Coding::dcCodeWord(part == 0 ? luminanceCodes : chrominanceCodes, difference));
        else
            code.dcOutOfRange = true;  // no code for it: the plain encoder will code this frame and report it
        code.partBegin[part] = static_cast<std::uint16_t>(packer.bitsPut());
        putPart(part, packer);
        code.partEnd[part] = static_cast<std::uint16_t>(packer.bitsPut());
    }
    code.bits = static_cast<std::uint16_t>(packer.bitsPut());
    unsigned char* const end = packer.finish();
    cache.commitTile(tile, code, static_cast<std::size_t>(end - start));
    return true;
}

// A tile just decoded whose blocks are all canonical: its parts are the very
// bits of the camera's scan, copied without the stuffing. Part 0 runs from
// the end of luminance block 0's DC code to the end of block 3: the DC
// differences of blocks 1-3 are taken within the tile, in the camera's scan
// as in ours.
bool zorvcScanAssembler::codeTileFromScan(std::size_t tile, const std::int16_t* blocks, const BlockTrace* traces,
                                          const std::int16_t* predecessor)
{
    const Position from[3] = {traces[0].afterDC, traces[4].afterDC, traces[5].afterDC};
    const Position to[3] = {traces[3].end, traces[4].end, traces[5].end};
    return writeTileCode(tile, tileDCs(blocks), predecessor,
                         [&](int part, zorvcBitPacker& packer) { packScanBits(packer, from[part], to[part]); });
}

// A tile just decoded whose blocks are all canonical and whose boundary DC
// differences in the camera's scan are taken against the same values as in
// ours (as in every frame that carries all tiles): the tile's code is the
// scan's bits from its first DC code to its end, copied in one go.
bool zorvcScanAssembler::copyTileFromScan(std::size_t tile, const std::int16_t* blocks, const BlockTrace* traces,
                                          const std::int16_t* predecessor)
{
    unsigned char* const start = cache.beginTile();
    if (start == nullptr)
        return false;
    TileCode code = tileDCs(blocks);
    const std::int16_t dcs[3] = {code.firstLumaDC, code.cbDC, code.crDC};
    code.dcOutOfRange = code.internalDCOutOfRange;
    for (int part = 0; part < 3; ++part) {
        code.predecessor[part] = predecessor[part];
        if (!Coding::dcDifferenceCodable(Coding::dcDifference(dcs[part], predecessor[part])))
            code.dcOutOfRange = true;
    }
    const std::int64_t origin = traces[0].startBit;
    const BlockTrace* const partFirst[3] = {&traces[0], &traces[4], &traces[5]};
    const BlockTrace* const partLast[3] = {&traces[3], &traces[4], &traces[5]};
    for (int part = 0; part < 3; ++part) {
        code.partBegin[part] = static_cast<std::uint16_t>(partFirst[part]->afterDCBit - origin);
        code.partEnd[part] = static_cast<std::uint16_t>(partLast[part]->endBit - origin);
    }
    zorvcBitPacker packer(start);
    packScanBits(packer, traces[0].start, traces[5].end);
    code.bits = static_cast<std::uint16_t>(packer.bitsPut());
    unsigned char* const end = packer.finish();
    cache.commitTile(tile, code, static_cast<std::size_t>(end - start));
    return true;
}

// A tile coded from its coefficients, as the plain encoder codes them.
// lastNonZero (six zigzag positions, from the decoder) may be null.
bool zorvcScanAssembler::codeTileFromStore(std::size_t tile, const std::int16_t* blocks, const int* lastNonZero,
                                           const std::int16_t* predecessor)
{
    int last[6];
    for (int b = 0; b < 6; ++b) {
        if (lastNonZero != nullptr) {
            last[b] = lastNonZero[b];
            continue;
        }
        const std::int16_t* block = blocks + 64 * b;
        int k = 63;
        while (k > 0 && block[zigzag[k]] == 0)
            --k;
        last[b] = k;
    }
    return writeTileCode(tile, tileDCs(blocks), predecessor, [&](int part, zorvcBitPacker& packer) {
        if (part != 0) {
            Coding::codeACs(blocks + 64 * (3 + part), zigzag, chrominanceCodes, last[3 + part], packer);
            return;
        }
        // Luminance block 0 without its DC code, then blocks 1-3 complete.
        Coding::codeACs(blocks, zigzag, luminanceCodes, last[0], packer);
        for (int b = 1; b < 4; ++b) {
            const int difference = Coding::dcDifference(blocks[64 * b], blocks[64 * (b - 1)]);
            // Out of range is flagged by tileDCs; it has no code to write.
            if (Coding::dcDifferenceCodable(difference))
                packer.putCodeWord(Coding::dcCodeWord(luminanceCodes, difference));
            Coding::codeACs(blocks + 64 * b, zigzag, luminanceCodes, last[b], packer);
        }
    });
}

// The same tile against a new predecessor: new boundary DC codes, the parts
// copied from its current version.
bool zorvcScanAssembler::recodeTileBoundary(std::size_t tile, const std::int16_t* predecessor)
{
    const TileCode old = cache.code(tile);
    return writeTileCode(tile, old, predecessor, [&](int part, zorvcBitPacker& packer) {
        // Looked up here: making room for the new version may have moved the arena.
        packer.putPackedBits(cache.bytesOf(old), old.partBegin[part], old.partEnd[part]);
    });
}
