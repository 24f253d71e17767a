// The coded bits of every tile of the store, kept from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The coded bits of every tile of the coefficient store, kept from frame to
// frame so that a frame codes only what changed.
//
// A tile's bits in the output scan depend on its own coefficients, except
// for the three DC differences at the start of luminance block 0, of Cb and
// of Cr, which are taken against the tile before it. So a tile's code is
// kept together with the three DC values of the tile before it that it was
// coded against, and with where its three parts without those boundary
// codes lie within it, so that it can be given new boundary codes cheaply:
//   part 0: the AC codes of luminance block 0, then luminance blocks 1-3
//           complete (their DC differences are within the tile);
//   part 1: the AC codes of Cb;   part 2: the AC codes of Cr.
// The codes are kept unstuffed, each starting on a byte, in one arena; a
// new version of a tile is appended at the end, and the arena is compacted
// once enough of it is stale.
class zorvcTileCodeCache {
public:
    struct TileCode {
        std::uint32_t offset;         // first byte of the code in the arena
        std::uint16_t bits;           // length of the code in bits
        std::uint16_t partBegin[3];   // bit offsets of the parts within the code
        std::uint16_t partEnd[3];
        std::int16_t firstLumaDC;     // DC of luminance block 0
        std::int16_t lastLumaDC;      // DC of luminance block 3
        std::int16_t cbDC;
        std::int16_t crDC;
        std::int16_t predecessor[3];  // luminance, Cb, Cr DC the boundary codes are taken against
        bool valid;                   // the code matches the store's coefficients
        // A DC difference inside the tile is out of range.
        bool internalDCOutOfRange;
        // That, or a boundary one: there is no code for the tile, and the
        // frame must go to the plain encoder, which reports it.
        bool dcOutOfRange;
    };

    // Room one tile's code can need: per block a DC code of at most 20 bits
    // and at most 63 AC codes of 26 bits, or fewer with up to 3 ZRL codes
    // and an EOB: below 6 x 1700 bits, and the 8 bytes zorvcBitPacker's
    // last store may reach beyond them.
    static constexpr std::size_t maxTileBytes = 6 * 220;
    static_assert((6 * 1700 + 7) / 8 + 8 <= maxTileBytes, "room for a tile's code and the packer's last store");

    // Forgets everything and makes room for `tiles` tiles, none valid.
    // Without the memory for that the cache holds no tile at all (its
    // users then code the picture without it); it never throws.
    void reset(std::size_t tiles);

    std::size_t tileCount() const { return tileCodes.size(); }
    bool isValid(std::size_t tile) const { return tileCodes[tile].valid; }
    void invalidate(std::size_t tile) { tileCodes[tile].valid = false; }
    void invalidateAll();
    const TileCode& code(std::size_t tile) const { return tileCodes[tile]; }

    // Space for a new version of a tile: at least maxTileBytes writable
    // bytes at the end of the arena, valid until the next call; null when
    // the arena cannot grow.
    unsigned char* beginTile();
    // Records the tile's new code, written at what beginTile returned.
    void commitTile(std::size_t tile, const TileCode& code, std::size_t bytes);

    // The code's bytes; readable up to 8 bytes beyond.
    const unsigned char* bytesOf(const TileCode& code) const { return arena.data() + code.offset; }

    // Drops stale tile versions when they take more room than the live ones.
    void compactIfWorthIt();

    // Bytes held now, for the record of what the cache costs.
    std::size_t memoryBytes() const;

private:
    static constexpr std::size_t slackBytes = 8;

    std::vector<TileCode> tileCodes;
    std::vector<unsigned char> arena;  // size() is the capacity in use
    std::vector<unsigned char> spare;  // the other half of the compaction
    std::size_t arenaUsed = 0;
    std::size_t liveBytes = 0;
    std::vector<std::uint32_t> byteCounts;  // bytes of each tile's current version
};
