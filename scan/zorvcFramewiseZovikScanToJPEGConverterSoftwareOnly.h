// The converter: owner of the coefficient store, the trees and the reference paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/decode/zorvcBlockOutcome.h"
#include "scan/decode/zorvcFastBlockDecoder.h"
#include "scan/decode/zorvcReferenceSymbolReader.h"
#include "scan/decode/zorvcScanWindow.h"
#include "scan/coding/zorvcBaselineCoding.h"
#include "scan/coding/zorvcStandardHuffmanTables.h"
#include "scan/coding/zorvcTileLayout.h"
#include "scan/coding/zorvcZigZagOrder.h"
#include "scan/incremental/zorvcScanAssembler.h"
#include "scan/zorvcConverterOptions.h"
#include "scan/zorvcFramewiseZovikScanDecoder.h"
#include "scan/zorvcHuffmanTree.h"

class zorvcZovikScanToJPEGConverterBackEnd;

// Decodes the changed tiles of every frame into a store of quantized DCT
// coefficients and re-encodes the whole store as one baseline JPEG with the
// standard Huffman tables. No pixel is ever computed.
class zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly : public zorvcFramewiseZovikScanDecoder {
public:
    // Takes ownership of the JPEG receiver.
    explicit zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(zorvcZovikScanToJPEGConverterBackEnd* jpegBackEnd);
    // The same with a choice of paths (tests and benchmarks run the
    // reference paths through this; the program never does).
    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(zorvcZovikScanToJPEGConverterBackEnd* jpegBackEnd,
                                                       const zorvcConverterOptions& options);
    ~zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly() override;

    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(const zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly&) = delete;
    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly& operator=(
        const zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly&) = delete;

    void setYQuantizationTable(unsigned char* table) override;
    void setUVQuantizationTable(unsigned char* table) override;
    void performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame) override;

protected:
    using Frame = zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor;

    // One folded code word: bits 27-31 the number of bits to emit (code plus
    // additional bits), bits 0-26 the Huffman code shifted left by the number
    // of additional bits. Zero marks a slot no symbol uses.
    using HuffCodeTblEntry = zorvcBaselineCoding::CodeWord;
    static constexpr int huffEntryLengthShift = zorvcBaselineCoding::codeWordLengthShift;
    static constexpr HuffCodeTblEntry huffEntryCodeMask = zorvcBaselineCoding::codeWordCodeMask;
    // Entries per component class in Huff_Y_UV: 0 EOB, 1+c DC category c,
    // 15 ZRL, 16*s+r AC run r / size s.
    static constexpr int huffBlockEntries = zorvcBaselineCoding::entriesPerClass;

    struct HuffmanBufferStateRecord {
        unsigned char* bufferStart;
        unsigned char* bufferLimit;  // bufferStart + encoderBufferSize() + 1
        unsigned char* writePos;
        std::uint32_t bitAccu;       // pending bits left-aligned, the rest 0
        int bitCount;                // pending bits, 0..31 between code words
    };

    std::size_t encoderBufferSize() const { return options.encoderBufferBytes; }
    static constexpr int bytesPerTile = zorvcTileLayout::bytesPerTile;


    // Huffman encoder tables (class-wide).
    static void calcFoldedHuffTables();
    static void generateHuffTables1(const unsigned char* counts, const unsigned char* values, int isACTable,
                                    HuffCodeTblEntry* output);
    void initHuffmanEncoderBufferState();

    // First half of performScanSweep: the tiles of the frame into the store.
    // Returns false when the frame failed (already reported to the back-end).
    bool ensureCoeffBuffer(const Frame* frame);
    bool decodeTiles(const Frame* frame);
    bool failFrame(const char* statusLine);

    // The bit-serial reference decoder, one tree step per bit; a tile's six
    // blocks stop at the first that fails.
    zorvcBlockOutcome::Kind decodeTileBitSerial(std::int16_t* blocks, std::int16_t* predictors);
    zorvcBlockOutcome::Kind decodeBlock(std::int16_t* block, const zorvcHuffmanTree* dcTree,
                                        const zorvcHuffmanTree* acTree, std::int16_t& predictor);
    const zorvcHuffmanTree::Node* walkCode(const zorvcHuffmanTree* tree);
    bool readScanBit();
    int* consumeAdditionalBits(int size);
    // One code and its additional bits, bit by bit: what the fast decoder
    // hands back wherever it cannot take a symbol itself.
    zorvcReferenceSymbolReader::Outcome takeSymbolBitSerial(const zorvcHuffmanTree* tree, int& symbol, int& value);
    zorvcScanWindow::Position scanPosition() const;
    void setScanPosition(zorvcScanWindow::Position at);

    // Second half: the whole store as one JPEG to the receiver.
    void emitFrame(const Frame* frame);
    void sendQuantizationTable(int table);
    void sendHuffmanTable(unsigned char classAndId, const unsigned char* table, int size);
    // The scan from the cached tile codes where the assembler can; else
    // from the store by the plain encoder, whose checks decide the limits.
    void encodeEntropyCodedSegment();
    void encodeScan();
    void encodeBlock(const std::int16_t* block, const HuffCodeTblEntry* codes, std::int16_t& predictor);
    void emitCodeWord(HuffCodeTblEntry word);
    void flushBitGroup();
    void flushFinalBits();

    // Everything that writes CoeffBuffer other than the decoder must say so,
    // so that the tile's cached code is not used again, nor the tile taken
    // for one never written.
    void forgetTileCode(std::size_t tile)
    {
        scanAssembler.forgetTile(tile);
        untouchedTilesFrom = SIZE_MAX;
    }
    void forgetAllTileCodes()
    {
        scanAssembler.forgetAllTiles();
        untouchedTilesFrom = SIZE_MAX;
    }

    unsigned char* encoderBuffer;  // owned, encoderBufferSize() bytes used
    // The standard tables' trees, made by the build.
    const zorvcHuffmanTree* yDCTree;
    const zorvcHuffmanTree* yACTree;
    const zorvcHuffmanTree* uvDCTree;
    const zorvcHuffmanTree* uvACTree;
    std::uint16_t quantTables[128];  // natural order: 0-63 luminance, 64-127 chrominance
    std::int16_t* CoeffBuffer;       // owned (zorvcZeroedPages); 6 blocks x 64 per tile, raster order
    std::size_t coeffBufferBytes = 0;
    int coeffBufferTilesX;
    int coeffBufferTilesY;
    unsigned char* scanBytePtr;
    unsigned char scanBitMask;
    int scanBytesLeft;
    int additionalBitsValue;
    unsigned char jfifHeader[18];
    unsigned char sofHeader[19];
    unsigned char sosHeader[14];
    zorvcZovikScanToJPEGConverterBackEnd* jpegBackEnd;  // owned

    // The bit-serial reader as the fast decoder's fallback.
    class ReferenceReader final : public zorvcReferenceSymbolReader {
    public:
        explicit ReferenceReader(zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly& owner) : owner(owner) {}
        Outcome takeSymbolBitSerial(zorvcScanWindow::Position& at, const zorvcHuffmanTree* tree, int& symbol,
                                    int& value) override;

    private:
        zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly& owner;
    };

    zorvcConverterOptions options;
    ReferenceReader referenceReader;
    zorvcFastBlockDecoder fastDecoder;
    zorvcScanAssembler scanAssembler;
    // Tiles from this one on have not been written since the store was
    // allocated: zeros, which the fast decoder need not save (a
    // read of such a page before its first write would fault it twice).
    std::size_t untouchedTilesFrom;

    static constexpr const int (&ZigZagMap)[64] = zorvcZigZagOrder::natural;
    static constexpr const unsigned char (&ZigZag_StoreMap)[64] = zorvcZigZagOrder::inverse.entries;
    // Luminance DC (K.3) at byte 0, chrominance DC (K.4) at byte 28, then
    // zeros; luminance AC (K.5) at byte 0, chrominance AC (K.6) at byte 178,
    // then zeros.
    static constexpr const unsigned char (&HuffTbl_Y_UV_DC)[64] = zorvcStandardHuffmanTables::joinedDC.bytes;
    static constexpr const unsigned char (&HuffTbl_Y_UV_AC)[384] = zorvcStandardHuffmanTables::joinedAC.bytes;
    static HuffCodeTblEntry Huff_Y_UV[2 * huffBlockEntries];
    static HuffmanBufferStateRecord HuffmanBufferState;
    static bool firstcall;
    // 2^(s-1) for size s, the smallest positive value of that size.
    static const int bases[16];
};
