// A tile's six blocks: where each stands, which component it is, which tables code it.
#pragma once

#include <cstddef>
#include <cstdint>

// A tile is one MCU of a baseline scan with 2 x 2 luminance sampling: four
// luminance blocks, then one Cb and one Cr block (ITU-T T.81 (09/92) A.2.3). The store,
// the decoders, the encoders and the assembler all take a tile's blocks in
// this order, with 64 coefficients per block.
class zorvcTileLayout {
public:
    static constexpr int coefficientsPerBlock = 64;
    static constexpr int blocksPerTile = 6;
    static constexpr int luminanceBlocks = 4;
    static constexpr int coefficientsPerTile = blocksPerTile * coefficientsPerBlock;
    static constexpr int bytesPerTile = coefficientsPerTile * static_cast<int>(sizeof(std::int16_t));

    // The three components, each with a DC predictor of its own.
    enum Component { luminance, cb, cr };
    static constexpr int components = 3;
    // The two table classes: luminance, and both chrominance components.
    enum TableClass { luminanceTables, chrominanceTables };

    // Block b of a tile: its component and the class of its tables.
    static constexpr Component componentOf[blocksPerTile] = {luminance, luminance, luminance, luminance, cb, cr};
    static constexpr TableClass tablesOf[blocksPerTile] = {luminanceTables, luminanceTables, luminanceTables,
                                                           luminanceTables, chrominanceTables, chrominanceTables};
    // The first and the last block of each component: a tile's DC values
    // that its neighbours' codes depend on.
    static constexpr int firstBlockOf[components] = {0, luminanceBlocks, luminanceBlocks + 1};
    static constexpr int lastBlockOf[components] = {luminanceBlocks - 1, luminanceBlocks, luminanceBlocks + 1};

    // The first coefficient of a tile, and of block b within it.
    static constexpr std::size_t tileOffset(std::size_t tile) { return tile * coefficientsPerTile; }
    static constexpr int blockOffset(int block) { return block * coefficientsPerBlock; }
};
