// Block decoding several bits per step, from lookup tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan/coding/zorvcBaselineCoding.h"
#include "scan/coding/zorvcTileLayout.h"
#include "scan/decode/zorvcBitReader.h"
#include "scan/decode/zorvcBlockOutcome.h"
#include "scan/decode/zorvcCoefficientPairTable.h"
#include "scan/decode/zorvcHuffmanLookupTable.h"
#include "scan/decode/zorvcReferenceSymbolReader.h"
#include "scan/decode/zorvcScanWindow.h"
#include "scan/decode/zorvcStandardLookupTables.h"
#include "scan/zorvcHuffmanTree.h"

// Decodes blocks as the bit-serial decoder does, with the same results,
// the same failures at the same bits and the same partial store, but
// several bits per step: codes are looked up in tables built from the
// standard tables, in an unstuffed copy of the scan data (see
// zorvcScanWindow). One rule, in decodeTile, chooses the path from one
// worst-case budget: a tile that cannot reach past the safe bits (those the
// bit-serial reader takes without a check) takes the fast path, which
// checks nothing; near their end each block is first tried on the fast
// path into a block of its own, and kept when it ended within them. Every
// other block, and one whose bits are no codeword, takes the careful path:
// every symbol is checked, and one that would reach past the safe bits, or
// is no codeword, goes to the reference reader from the same bit. While it
// decodes it notes where each block lies in the scan, for the scan
// assembler.
class zorvcFastBlockDecoder {
public:
    // The tables of a block's component, passed as one so that every
    // argument of the block decoders goes in a register.
    struct Tables {
        const zorvcHuffmanLookupTable* dcTable;
        const zorvcHuffmanTree* dcTree;
        const zorvcHuffmanLookupTable* acTable;
        const zorvcHuffmanTree* acTree;
        const zorvcCoefficientPairTable* acPairs;  // built from acTable
    };

    // The lookup tables of the four standard tables, made by the build.
    using StandardLookupTables = zorvcStandardLookupTables;
    static const StandardLookupTables& standardLookupTables() { return zorvcStandardLookupTables::standard(); }

    // What decoding learnt about a block, for the encoder.
    struct BlockTrace {
        // Bit offsets in the scan data without its stuffed bytes.
        std::int64_t startBit;    // where the block's DC code begins; set by decodeTile for a tile's first block
        std::int64_t afterDCBit;  // where the block's AC codes begin
        std::int64_t endBit;      // where the next block begins
        int lastNonZero;  // zigzag position of the last non-zero coefficient; 0 for none
        bool canonical;   // its AC codes are those the encoder would write: no ZRL without a value after it
    };

    // stretchLimit: see zorvcScanWindow; by default there is one copy, as far
    // as the frame's blocks can reach.
    explicit zorvcFastBlockDecoder(zorvcReferenceSymbolReader& reference, std::size_t stretchLimit = SIZE_MAX)
        : reference(reference), window(stretchLimit)
    {
    }

    // A new frame's scan data, of which at most `blocks` blocks are to be
    // decoded; the reader stands on its first bit.
    void beginScan(unsigned char* start, int length, std::size_t blocks)
    {
        // Past what the blocks can take the reader never goes, so the copy
        // stops there (with room for the last check), and no tile of a
        // frame that fits needs a second stretch.
        const std::size_t reach = blocks < SIZE_MAX / maxBlockBits - 1 ? (blocks + 1) * maxBlockBits / 8 + 8 : SIZE_MAX;
        window.begin(start, length, reach);
        seek(0);
    }

    // Decodes a tile's six blocks, four of luminance and Cb and Cr, with the
    // predictors of the three components; stops at the first block that
    // fails, with its outcome. On success every coefficient is written; on
    // failure the zigzag positions of the failing block before the failing
    // one are new and the rest as they were, as the bit-serial decoder
    // leaves them. `allZero`: the tile is known to hold zeros, so its blocks
    // are decoded in place. traces[0].startBit gets where the tile begins.
    zorvcBlockOutcome::Kind decodeTile(std::int16_t* blocks, const Tables& luminance, const Tables& chrominance,
                                       std::int16_t* predictors, bool allZero, BlockTrace* traces);

    // The position after what has been decoded.
    zorvcScanWindow::Position position() const { return window.positionOf(bit()); }
    // The unstuffed copy of the scan from its first byte, when the window
    // holds it (see zorvcScanWindow::wholeCopy); valid until the next beginScan.
    zorvcUnfilledBytes* unstuffedScan() { return window.wholeCopy(); }

private:
    // A code and its additional bits.
    static constexpr int maxSymbolBits = zorvcBaselineCoding::maxSymbolBits;
    // The one worst-case budget: a block or a tile that starts this far
    // before the end of the safe bits cannot reach past them.
    static constexpr int maxBlockBits = zorvcBaselineCoding::maxBlockBits;
    static constexpr int maxTileBits = zorvcTileLayout::blocksPerTile * maxBlockBits;
    static_assert((maxBlockBits + 7) / 8 + 16 <= zorvcScanWindow::padding,
                  "a trial block may read its worst case and a load past its first byte");
    // Returned by value, so that symbol and value stay in registers.
    struct DecodedSymbol {
        int symbol;
        int value;
        zorvcReferenceSymbolReader::Outcome outcome;
    };

    bool withinSafeBits(std::int64_t bits) const { return bit() + bits <= window.safeBits(); }
    zorvcBlockOutcome::Kind decodeBlockInside(std::int16_t* block, const Tables& tables, std::int16_t& predictor,
                                              bool allZero, BlockTrace& trace);
    zorvcBlockOutcome::Kind decodeBlockNearTheEnd(std::int16_t* block, const Tables& tables, std::int16_t& predictor,
                                                  bool allZero, BlockTrace& trace);
    zorvcBlockOutcome::Kind decodeBlockFast(std::int16_t* block, const Tables& tables, std::int16_t& predictor,
                                            bool allZero, BlockTrace& trace);
    zorvcBlockOutcome::Kind decodeBlockCarefully(std::int16_t* block, const Tables& tables, std::int16_t& predictor,
                                                 bool allZero, BlockTrace& trace);
    std::int16_t* outputFor(std::int16_t* block, bool allZero);
    zorvcBlockOutcome::Kind leaveToCarefulPath(std::int16_t* out, std::int16_t& predictor, int difference);
    zorvcBlockOutcome::Kind failBlock(std::int16_t* block, std::int16_t* out, std::ptrdiff_t k,
                                      zorvcBlockOutcome::Kind failure);
    zorvcBlockOutcome::Kind finishBlock(std::int16_t* block, std::int16_t* out, std::ptrdiff_t next,
                                        BlockTrace& trace);
    // The run's value lands at next + run, which must be in the block; the
    // bit-serial decoder finds an overfilling run after its code.
    static bool runFits(int run, std::ptrdiff_t next) { return run <= 63 - next; }
    static bool takeLongSymbol(const zorvcHuffmanLookupTable& table, zorvcHuffmanLookupTable::Entry entry,
                               zorvcBitReader& in, int& symbol, int& value);
    DecodedSymbol takeSymbolCarefully(const zorvcHuffmanLookupTable& table, const zorvcHuffmanTree* tree);
    DecodedSymbol takeSymbolBitSerial(const zorvcHuffmanTree* tree);

    // The bit of the stretch the reader stands on.
    std::int64_t bit() const { return window.bitOf(reader); }
    void seek(std::int64_t bit) { reader = window.readerAt(bit); }
    void loadStretchFromReader();

    zorvcReferenceSymbolReader& reference;
    // Where the decoding stands between blocks, and for the careful path;
    // a block's decoding works on a copy in locals.
    zorvcBitReader reader;
    // The DC difference of the block on the fast path.
    int dcDifference = 0;
    // Where a block that is not known to be zero is decoded; zero between blocks.
    alignas(64) std::int16_t scratch[64] = {};
    zorvcScanWindow window;
};
