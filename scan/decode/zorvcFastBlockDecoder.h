// Block decoding several bits per step, from lookup tables.
#pragma once

#include <cstdint>

#include "scan/decode/zorvcBlockOutcome.h"
#include "scan/decode/zorvcHuffmanLookupTable.h"
#include "scan/decode/zorvcReferenceSymbolReader.h"
#include "scan/decode/zorvcScanWindow.h"
#include "scan/zorvcHuffmanTree.h"

// Decodes blocks as the bit-serial decoder does, with the same results,
// the same failures at the same bits and the same partial store, but
// several bits per step: codes are looked up in tables built from the
// standard tables wherever the next 8 data bytes are plain (see
// zorvcScanWindow); everywhere else, and for bits that are no codeword, the
// symbol goes to the reference reader from the same bit. While it decodes
// it notes where each block lies in the scan, for the scan assembler.
class zorvcFastBlockDecoder {
public:
    // The tables of a block's component, passed as one so that every
    // argument of decodeBlock goes in a register.
    struct Tables {
        const zorvcHuffmanLookupTable* dcTable;
        zorvcHuffmanTree* dcTree;
        const zorvcHuffmanLookupTable* acTable;
        zorvcHuffmanTree* acTree;
    };

    // The lookup tables of the four standard tables (T.81 K.3 to K.6): they
    // depend on nothing else, so they are built once per process.
    struct StandardLookupTables {
        zorvcHuffmanLookupTable yDC, yAC, uvDC, uvAC;
    };
    static const StandardLookupTables& standardLookupTables();

    // What decodeBlock learnt about a block, for the encoder.
    struct BlockTrace {
        zorvcScanWindow::Position start;    // where the block's DC code begins; set by markTileStart
        zorvcScanWindow::Position afterDC;  // where the block's AC codes begin
        zorvcScanWindow::Position end;      // where the next block begins
        // The same three positions as bit offsets in the scan data without
        // its stuffed bytes.
        std::int64_t startBit;
        std::int64_t afterDCBit;
        std::int64_t endBit;
        int lastNonZero;  // zigzag position of the last non-zero coefficient; 0 for none
        bool canonical;   // its AC codes are those the encoder would write: no ZRL without a value after it
    };

    explicit zorvcFastBlockDecoder(zorvcReferenceSymbolReader& reference) : reference(reference) {}

    // A new frame's scan data; the reader stands on its first bit.
    void beginScan(unsigned char* start, int length)
    {
        window.begin(start, length);
        cursor = zorvcScanWindow::Cursor{zorvcScanWindow::Position{start, 0}, 0, 0, false, 0};
    }

    // Notes the current position as the start of a tile (its first block).
    void markTileStart(BlockTrace& trace) const
    {
        trace.start = position();
        trace.startBit = window.unstuffedBitOf(trace.start, cursor.stuffedBytes);
    }

    // Decodes one block in place: on success every coefficient is written;
    // on failure the zigzag positions before the failing one are new and
    // the rest as they were, as the bit-serial decoder leaves them. An
    // `allZero` block is known to hold zeros, so it is not read first.
    zorvcBlockOutcome::Kind decodeBlock(std::int16_t* block, const Tables& tables, std::int16_t& predictor,
                                        bool allZero, BlockTrace& trace);

    // The position after what has been decoded.
    zorvcScanWindow::Position position() const { return zorvcScanWindow::positionOf(cursor); }

private:
    // A code and its additional bits take at most 16 + 11 bits.
    static constexpr int maxSymbolBits = 27;
    // Returned by value, so that symbol and value stay in registers.
    struct DecodedSymbol {
        int symbol;
        int value;
        zorvcReferenceSymbolReader::Outcome outcome;
    };
    // How a stretch of AC codes taken by takeACCodes ended.
    enum ACStretchEnd { acNeedsTakeSymbol, acEndOfBlock, acBlockFull, acTooManyCoefficients };

    DecodedSymbol takeSymbol(const zorvcHuffmanLookupTable& table, zorvcHuffmanTree* tree);
    DecodedSymbol takeSymbolBitSerial(zorvcHuffmanTree* tree);
    ACStretchEnd takeACCodes(const zorvcHuffmanLookupTable& acTable, std::int16_t* decoded, int& k,
                             int& lastNonZero, bool& zeroRunPending);

    zorvcReferenceSymbolReader& reference;
    zorvcScanWindow window;
    zorvcScanWindow::Cursor cursor{};
};
