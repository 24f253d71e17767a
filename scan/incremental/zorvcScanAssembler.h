// Puts a frame's output scan together from the last one and the camera's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan/decode/zorvcFastBlockDecoder.h"

// Keeps the last output scan as it was coded, unstuffed, with where each
// tile's bits begin in it (the scan image), and makes the next frame's scan
// from it: runs of unchanged tiles are copied in one piece to their new bit
// offset, carried tiles come from the camera's own bits where the camera
// coded them as the encoder would, and only carried tiles and the boundary
// DC codes of the tile after each are coded anew. A frame that carries
// every tile in camera order is passed on as the camera's stuffed bytes,
// and its unstuffed bits become the image.
//
// A tile's bits depend on its own coefficients, except for the three DC
// differences at the start of luminance block 0, of Cb and of Cr, which are
// taken against the tile before it; so each tile of the image has three
// parts without those boundary codes that can be given new ones cheaply:
//   part 0: the AC codes of luminance block 0, then luminance blocks 1-3
//           complete (their DC differences are within the tile);
//   part 1: the AC codes of Cb;   part 2: the AC codes of Cr.
//
// Like the plain encoder it finds where the frame's 4-byte groups would run
// past the encoder buffer, so near the limit it never needs the plain encoder
// to tell. It leaves the frame to the plain encoder only for what it does
// not code itself (a DC difference out of range, which the plain encoder
// reports at the right point) and when memory runs out.
class zorvcScanAssembler {
public:
    using BlockTrace = zorvcFastBlockDecoder::BlockTrace;

    // What the encoder buffer allows, all derived from its size.
    struct BufferLimits {
        std::size_t bufferSize;       // bytes of the encoder buffer
        std::size_t lastGroupOffset;  // where a 4-byte group may start at most
        std::size_t maxImageBits;     // a longer image cannot be written within the buffer
        std::size_t imageCapacity;    // bytes an image may need while it is written
        std::size_t maxTiles;         // more tiles cannot be coded within the buffer
    };
    static BufferLimits limitsFor(std::size_t encoderBufferSize);

    // foldedCodes: the encoder's folded tables, luminance then chrominance
    // (2 x zorvcBaselineCoding::entriesPerClass entries); zigzag: natural
    // index per zigzag position; encoderBufferSize: the bytes the scans are
    // written into.
    zorvcScanAssembler(const std::uint32_t* foldedCodes, const int* zigzag, std::size_t encoderBufferSize);
    const BufferLimits& bufferLimits() const { return limits; }

    // A new store of `tiles` tiles (0: no image, the plain encoder codes
    // every frame). No tile of the image belongs to it yet.
    void reset(std::size_t tiles);
    bool caches(std::size_t tiles) const { return tileCount == tiles && tilesReady; }

    // Everything that writes the store other than the decoder must say so,
    // so that the tile's bits in the image are not used again.
    void forgetTile(std::size_t tile)
    {
        if (tile < valid.size() && valid[tile] != 0) {
            valid[tile] = 0;
            ++invalidTiles;
            firstInvalidTile = tile < firstInvalidTile ? tile : firstInvalidTile;
        }
    }
    void forgetAllTiles();

    // A frame's decoding: beginFrame, then per tile in order tilesSkipped
    // (tiles not carried before it), tileDecoded (a tile just decoded by the
    // fast decoder) or tileUncoded (decoded some other way), and endFrame
    // once the fast decoder has decoded them all.
    void beginFrame(const unsigned char* scanStart, std::size_t tiles);
    void tilesSkipped() { stopReusingScan(); }
    void tileDecoded(std::size_t tile, const std::int16_t* store, const BlockTrace* traces,
                     const std::int16_t* scanPredecessor);
    void tileUncoded() { stopReusingScan(); }
    // After the last tile: where the decoder stands in the camera's scan,
    // and its unstuffed copy of that scan from the first byte (null when it
    // has none). The frame may take the copy's array as its image.
    void endFrame(zorvcScanWindow::Position end, zorvcUnfilledBytes* unstuffed)
    {
        cameraEnd = end;
        camera = unstuffed;
    }

    // The plain encoder wrote the buffer: it no longer holds the last scan.
    void bufferOverwritten() { bufferScanBytes = 0; }

    enum Result { scanWritten, bufferOverflows, needsPlainEncoder };
    // Writes the frame's entropy-coded segment, stuffed and padded, from
    // `buffer` on (of the size the assembler was made for); sets `end` after it. With
    // bufferOverflows the plain encoder would have stopped the program with
    // "Huffman Buffer Overflow!" on this frame; nothing has been written.
    Result assemble(const std::int16_t* store, std::size_t tiles, unsigned char* buffer, unsigned char*& end);

    // What became of the frames so far, for tests and profiles.
    struct Counts {
        long wholeScans = 0;         // passed on as the camera's scan bytes
        long assembled = 0;          // put together from the image and the camera's bits
        long declined = 0;           // left to the plain encoder
        long boundariesRecoded = 0;  // unchanged tiles given new boundary DC codes
        long tilesFromStore = 0;     // tiles coded from their coefficients
        long unchanged = 0;          // nothing changed: the last scan, still in the buffer
        long bitsKept = 0;           // bits before the first changed tile, left where they stood
    };
    const Counts& counts() const { return frameCounts; }

private:
    // Where a tile's parts lie within its bits, the DC values its boundary
    // codes are taken against (the tile before it), and its own DC values
    // as coded: a tile whose bits are kept need not be read from the store
    // (its coefficients are long out of the cache) to code the boundaries
    // of it or of the tile after it.
    struct TileParts {
        std::uint16_t partBegin[zorvcTileLayout::components];
        std::uint16_t partEnd[zorvcTileLayout::components];  // partEnd[2]: the tile's length
        std::int16_t predecessor[zorvcTileLayout::components];
        std::int16_t own[zorvcTileLayout::components];       // first luminance block, Cb, Cr
        std::int16_t lastLuminance;
        // What the boundary codes of the tile after it are taken against.
        void followingPredecessor(std::int16_t* predecessorOfNext) const
        {
            predecessorOfNext[0] = lastLuminance;
            predecessorOfNext[1] = own[1];
            predecessorOfNext[2] = own[2];
        }
    };
    // A tile of this frame as the camera coded it, in the unstuffed copy of
    // the camera's scan.
    struct CameraTile {
        std::uint32_t tile;
        std::uint32_t start;     // bit offset of its first DC code
        TileParts parts;         // predecessor: what the camera's boundary codes are taken against
        std::uint8_t lastNonZero[zorvcTileLayout::blocksPerTile];
        bool canonical;          // every block coded as the encoder codes it
        bool internalOutOfRange; // a DC difference between its luminance blocks has no code
    };
    class ImageWriter;
    struct Walk;
    enum class Preparation { ready, unchangedScan, outOfMemory };
    enum class Step { goOn, declines, overflows };

    void markAllValid();
    // The camera's scan will not be the output as it stands: the tiles
    // noted straight in the image's arrays so far become records.
    void stopReusingScan()
    {
        if (scanReusable)
            recordTilesInOrder();
        scanReusable = false;
    }
    void recordTilesInOrder();
    std::size_t offsetAfterGroups(const unsigned char* bits, std::size_t length) const;
    bool tooLong(std::size_t bits) const { return bits > limits.maxImageBits; }

    // The steps of assemble; those of the walk over the tiles are inlined
    // into it, so that the walk's state stays in registers.
    Result passOnCameraScan(std::size_t tiles, unsigned char* buffer, unsigned char*& end);
    Preparation prepareImages(std::size_t tiles, const unsigned char* buffer);
    std::size_t roomNeeded(std::size_t tiles, std::size_t invalid) const;
    Result declineFrame();
    Result overflowFrame();
    [[gnu::always_inline]] inline void predecessorOf(std::size_t tile, std::int16_t* predecessor) const;
    [[gnu::always_inline]] inline Step writeTiles(Walk& walk, std::size_t tiles);
    [[gnu::always_inline]] inline Step writeUnchangedTiles(Walk& walk, std::size_t upTo);
    [[gnu::always_inline]] inline bool flushRun(Walk& walk, std::size_t upTo);
    [[gnu::always_inline]] inline Step writeCarriedTile(Walk& walk, const CameraTile& record);
    bool finishSegment(const ImageWriter& out, const unsigned char* newImage, std::size_t bits, unsigned char* buffer,
                       unsigned char*& end) const;

    const std::uint32_t* luminanceCodes;
    const std::uint32_t* chrominanceCodes;
    const int* zigzag;
    BufferLimits limits;

    std::size_t tileCount = 0;
    bool tilesReady = false;        // the per-tile arrays were allocated
    std::vector<std::uint32_t> starts;    // tileCount + 1 bit offsets in the image; the last is its length
    std::vector<std::uint8_t> valid;      // the tile's bits in the image match the store
    // Between frames: how many tiles are not valid, and the first of them
    // (valid.size() when there is none).
    std::size_t invalidTiles = 0;
    std::size_t firstInvalidTile = 0;
    std::vector<TileParts> parts;
    zorvcUnfilledBytes image;      // the last scan's bits, unstuffed, with slack
    zorvcUnfilledBytes nextImage;  // the rest of the last scan while the next is written over it

    // This frame.
    std::vector<CameraTile> carried;
    const unsigned char* scanStart = nullptr;
    bool scanReusable = false;      // carried every tile, each as the camera's bits as they stand
    // While the scan is reusable, the tiles so far (0 to tilesInOrder - 1)
    // are noted straight in `starts` and `parts`, as the image of a scan
    // passed on whole needs them, and not in `carried`. A frame that then
    // fails leaves those tiles forgotten (the converter forgets each tile
    // before it decodes it), and the bits of a forgotten tile are never
    // looked up before the tile is written again; one that turns out not to
    // be reusable reads the image's own offsets only for tiles it did not
    // carry.
    std::size_t tilesInOrder = 0;
    zorvcScanWindow::Position cameraEnd{nullptr, 0};
    zorvcUnfilledBytes* camera = nullptr;  // the camera's scan bits, unstuffed, with slack
    // The last scan written, still in the buffer (0: not known to be there).
    const unsigned char* bufferScanAt = nullptr;
    std::size_t bufferScanBytes = 0;
    std::size_t cameraEndBit = 0;
    std::size_t keptTiles = 0;  // tiles before the first changed one
    bool writesInPlace = false;  // this frame's image over the last one, from a copy of its rest
    Counts frameCounts;
};
