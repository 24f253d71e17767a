// Puts a frame's output scan together from cached tile codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/decode/zorvcFastBlockDecoder.h"
#include "scan/incremental/zorvcTileCodeCache.h"

class zorvcBitPacker;

// The output scan of a frame, assembled from the coded bits of every tile
// kept in a zorvcTileCodeCache: a tile is coded only when its cached code
// is not valid, and its three boundary DC codes (luminance block 0, Cb, Cr)
// only when the tile before it changed. Tiles are coded while they are
// decoded, from the camera's own bits where the camera coded them as the
// encoder would. A frame that carries every tile in camera order is passed
// on as the camera's scan bytes.
//
// It never decides a failure: for a frame it cannot code within its own
// limits (a DC difference out of range, a scan near the end of the buffer,
// no memory for the cache) assemble says so, having written nothing the
// plain encoder depends on, and the plain encoder then codes the frame and
// decides with its own checks.
class zorvcScanAssembler {
public:
    using BlockTrace = zorvcFastBlockDecoder::BlockTrace;

    // foldedCodes: the encoder's folded tables, luminance then chrominance
    // (2 x 176 entries); zigzag: natural index per zigzag position.
    zorvcScanAssembler(const std::uint32_t* foldedCodes, const int* zigzag);

    // A new store of `tiles` tiles (0: no cache, the plain encoder codes
    // every frame). No cached code belongs to it.
    void reset(std::size_t tiles);
    bool caches(std::size_t tiles) const { return cache.tileCount() == tiles; }

    // Everything that writes the store other than the decoder must say so,
    // so that the tile's cached code is not used again.
    void forgetTile(std::size_t tile)
    {
        if (tile < cache.tileCount())
            cache.invalidate(tile);
    }
    void forgetAllTiles() { cache.invalidateAll(); }

    // A frame's decoding: beginFrame, then per tile in order tileSkipped
    // (tiles not carried before it), tileDecoded (a tile just decoded by the
    // fast decoder, coded now while its scan bits are at hand) or
    // tileUncoded (decoded some other way).
    void beginFrame(const unsigned char* scanStart, std::size_t tiles);
    void tilesSkipped() { scanReusable = false; }
    void tileDecoded(std::size_t tile, const std::int16_t* store, const BlockTrace* traces,
                     const std::int16_t* scanPredecessor);
    void tileUncoded() { scanReusable = false; }

    // Writes the frame's entropy-coded segment, stuffed and padded, from
    // `buffer` on (bufferSize bytes); sets `end` after it. False when the
    // frame needs the plain encoder.
    bool assemble(const std::int16_t* store, std::size_t tiles, unsigned char* buffer, std::size_t bufferSize,
                  unsigned char*& end);

    // What became of the frames so far, for tests and profiles.
    struct Counts {
        long wholeScans = 0;  // passed on as the camera's scan bytes
        long assembled = 0;   // put together from tile codes
        long declined = 0;    // left to the plain encoder
        long boundariesRecoded = 0;  // tiles given new boundary DC codes while assembling
    };
    const Counts& counts() const { return frameCounts; }

    std::size_t memoryBytes() const { return cache.memoryBytes(); }

private:
    using TileCode = zorvcTileCodeCache::TileCode;

    bool copyReusableScan(unsigned char* buffer, std::size_t bufferSize, unsigned char*& end) const;
    bool codeTileFromScan(std::size_t tile, const std::int16_t* blocks, const BlockTrace* traces,
                          const std::int16_t* predecessor);
    bool copyTileFromScan(std::size_t tile, const std::int16_t* blocks, const BlockTrace* traces,
                          const std::int16_t* predecessor);
    bool codeTileFromStore(std::size_t tile, const std::int16_t* blocks, const int* lastNonZero,
                           const std::int16_t* predecessor);
    bool recodeTileBoundary(std::size_t tile, const std::int16_t* predecessor);
    template <typename PutPart>
    bool writeTileCode(std::size_t tile, TileCode code, const std::int16_t* predecessor, PutPart putPart);

    const std::uint32_t* luminanceCodes;
    const std::uint32_t* chrominanceCodes;
    const int* zigzag;
    zorvcTileCodeCache cache;
    // Set while a frame decodes as long as it carried every tile and each
    // tile's cached code is the camera's bits as they stand, so that the
    // camera's scan up to reusableScanEnd is the output scan without its
    // padding.
    bool scanReusable = false;
    const unsigned char* scanStart = nullptr;
    zorvcScanWindow::Position reusableScanEnd{nullptr, 0};
    Counts frameCounts;
};
