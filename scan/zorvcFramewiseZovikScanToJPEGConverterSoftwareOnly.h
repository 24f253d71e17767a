#pragma once

#include <cstdint>

#include "scan/zorvcFramewiseZovikScanDecoder.h"
#include "scan/zorvcHuffmanLookupTable.h"
#include "scan/zorvcHuffmanTree.h"
#include "scan/zorvcTileCodeCache.h"

class zorvcBitPacker;
class zorvcZovikScanToJPEGConverterBackEnd;

// Decodes the changed tiles of every frame into a store of quantized DCT
// coefficients and re-encodes the whole store as one baseline JPEG with the
// standard Huffman tables. No pixel is ever computed.
class zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly : public zorvcFramewiseZovikScanDecoder {
public:
    // Takes ownership of the JPEG receiver.
    explicit zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(zorvcZovikScanToJPEGConverterBackEnd* jpegBackEnd);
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
    using HuffCodeTblEntry = std::uint32_t;
    static constexpr int huffEntryLengthShift = 27;
    static constexpr HuffCodeTblEntry huffEntryCodeMask = 0x7FFFFFF;
    // Entries per component class in Huff_Y_UV: 0 EOB, 1+c DC category c,
    // 15 ZRL, 16*s+r AC run r / size s.
    static constexpr int huffBlockEntries = 176;

    struct HuffmanBufferStateRecord {
        unsigned char* bufferStart;
        unsigned char* bufferLimit;  // bufferStart + encoderBufferSize + 1
        unsigned char* writePos;
        std::uint32_t bitAccu;       // pending bits left-aligned, the rest 0
        int bitCount;                // pending bits, 0..31 between code words
    };

    static constexpr int encoderBufferSize = 0x100000;
    static constexpr int bytesPerTile = 6 * 64 * 2;

    void buildTrees();
    static void buildTree(zorvcHuffmanTree*& tree, const unsigned char* table);
    void releaseTrees();

    // Huffman encoder tables (class-wide).
    static void calcFoldedHuffTables();
    static void generateHuffTables1(const unsigned char* counts, const unsigned char* values, int isACTable,
                                    HuffCodeTblEntry* output);
    void initHuffmanEncoderBufferState();
    void resetHuffmanEncoderBufferState();

    // First half of performScanSweep: the tiles of the frame into the store.
    // Returns false when the frame failed (already reported to the back-end).
    bool ensureCoeffBuffer(const Frame* frame);
    bool decodeTiles(const Frame* frame);
    bool decodeBlock(std::int16_t* block, zorvcHuffmanTree* dcTree, zorvcHuffmanTree* acTree,
                     std::int16_t& predictor);
    zorvcHuffmanTree::Node* walkCode(zorvcHuffmanTree::Node* root);
    bool readScanBit();
    int* consumeAdditionalBits(int size);
    bool failFrame(const char* statusLine);

    // The same decoding, several bits per step: codes are looked up in the
    // tables built from the trees wherever the next 8 data bytes lie inside
    // the scan data and hold no 0xFF other than stuffed ones; everywhere
    // else, and for bits that are no codeword, it falls back to the
    // bit-serial walk above, so every check fires exactly where it fires
    // there.
    //
    // A position in the scan data: a byte and the bit within it (0 = most
    // significant). It never stands on a stuffed 0x00, which the reader
    // skips as soon as it finishes the 0xFF before it.
    struct ScanPosition {
        unsigned char* byte;
        int bit;
    };
    // What decodeBlockFast learnt about the block, for the encoder.
    struct BlockTrace {
        ScanPosition start;    // where the block's DC code begins; set for a tile's first block only
        ScanPosition afterDC;  // where the block's AC codes begin
        ScanPosition end;      // where the next block begins
        // The same three positions as bit offsets in the scan data without
        // its stuffed bytes.
        std::int64_t startBit;
        std::int64_t afterDCBit;
        std::int64_t endBit;
        int lastNonZero;       // zigzag position of the last non-zero coefficient; 0 for none
        bool canonical;        // its AC codes are those the encoder would write: no ZRL without a value after it
    };
    struct ScanCursor;
    // The tables of a block's component, passed as one so that every
    // argument of decodeBlockFast goes in a register.
    struct BlockTables {
        const zorvcHuffmanLookupTable* dcTable;
        zorvcHuffmanTree* dcTree;
        const zorvcHuffmanLookupTable* acTable;
        zorvcHuffmanTree* acTree;
    };
    bool decodeBlockFast(std::int16_t* block, const BlockTables& tables, std::int16_t& predictor, ScanCursor& cursor,
                         BlockTrace& trace);
    // The fast reader's state, carried from block to block: the data bits from the
    // current position on (left-aligned, bitsLeft of them checked for use).
    // From plain bytes, the position is only worked out when needed: it is
    // bitsLeft bits before the end of the bytes loaded at `at`. Near an
    // 0xFF, `at` follows every step.
    struct ScanCursor {
        ScanPosition at;
        std::uint64_t bits;
        int bitsLeft;
        bool plain;  // the bits came from 8 plain bytes at `at`, without 0xFF
        std::int64_t stuffedBytes;  // stuffed 0x00 bytes passed since the start of the scan data
    };
    // How a stretch of AC codes taken by takeACCodesFast ended.
    enum ACStretchEnd { acNeedsTakeSymbol, acEndOfBlock, acBlockFull, acTooManyCoefficients };
    ACStretchEnd takeACCodesFast(ScanCursor& cursor, const zorvcHuffmanLookupTable& acTable, std::int16_t* decoded,
                                 int& k, int& lastNonZero, bool& zeroRunPending) const;
    static ScanPosition positionOf(const ScanCursor& cursor);
    // The bit offset of a position in the scan data without its stuffed
    // bytes, with stuffedBytes of them before it.
    std::int64_t unstuffedBitOf(ScanPosition at, std::int64_t stuffedBytes) const;
    // The most a code and its additional bits take: 16 + 11.
    static constexpr int maxSymbolBits = 27;
    enum SymbolOutcome { symbolTaken, codeExhausted, additionalBitsExhausted };
    // Returned by value, so that symbol and value stay in registers.
    struct DecodedSymbol {
        int symbol;
        int value;
        SymbolOutcome outcome;
    };
    DecodedSymbol takeSymbol(ScanCursor& cursor, const zorvcHuffmanLookupTable& table, zorvcHuffmanTree* tree);
    DecodedSymbol takeSymbolBitSerial(ScanCursor& cursor, zorvcHuffmanTree* tree);
    SymbolOutcome takeSymbolBitSerial(zorvcHuffmanTree* tree, int& symbol, int& value);
    ScanPosition scanPosition() const;
    void setScanPosition(ScanPosition at);
    void findPlainScanEnd(const unsigned char* from);
    bool peekStuffedBytes(const unsigned char* from, std::uint64_t& bits) const;

    // Second half: the whole store as one JPEG to the receiver.
    void emitFrame(const Frame* frame);
    void sendQuantizationTable(int table);
    void sendHuffmanTable(unsigned char classAndId, const unsigned char* table, int size);
    void encodeScan();
    void encodeBlock(const std::int16_t* block, const HuffCodeTblEntry* codes, std::int16_t& predictor);
    void emitCodeWord(HuffCodeTblEntry word);
    void flushBitGroup();
    void flushFinalBits();

    // The same scan, put together from the tile code cache: a tile is coded
    // only when its cached code is not valid, and its three boundary DC
    // codes (luminance block 0, Cb, Cr) only when the tile before it
    // changed. Returns false, having changed nothing the plain encoder
    // depends on, when the frame needs the plain encoder: a DC difference
    // out of range, a scan that comes near the end of the buffer, no memory
    // for the cache, or a buffer state not at its reset values. The plain
    // encoder then decides, with its own checks, what happens.
    bool encodeScanFromTileCodes();
    // New versions of a tile's cached code, each with its boundary DC codes
    // taken against `predecessor` (the luminance block 3, Cb and Cr DC values
    // of the tile before; zeros for the first tile). Each returns false
    // when the cache has no room.
    // Returns true when the tile's new code is the camera's bits as they
    // stand (copyTileFromScan, no DC difference out of range).
    bool cacheDecodedTile(std::size_t tile, const BlockTrace* traces, const std::int16_t* scanPredecessor);
    // For a frame whose whole scan is its tiles' codes as cached: the
    // camera's stuffed bytes copied as they are. False when it is not such
    // a frame.
    bool copyReusableScan();
    bool codeTileFromScan(std::size_t tile, const BlockTrace* traces, const std::int16_t* predecessor);
    bool copyTileFromScan(std::size_t tile, const BlockTrace* traces, const std::int16_t* predecessor);
    bool codeTileFromStore(std::size_t tile, const int* lastNonZero, const std::int16_t* predecessor);
    bool recodeTileBoundary(std::size_t tile, const std::int16_t* predecessor);
    template <typename PutPart>
    bool writeTileCode(std::size_t tile, zorvcTileCodeCache::TileCode code, const std::int16_t* predecessor,
                       PutPart putPart);
    static void packScanBits(zorvcBitPacker& packer, ScanPosition from, ScanPosition to);
    static void packACCodes(const std::int16_t* block, const HuffCodeTblEntry* codes, int lastNonZero,
                            zorvcBitPacker& packer);
    // Everything that writes CoeffBuffer other than the decoder must say so,
    // so that the tile's cached code is not used again.
    void forgetTileCode(std::size_t tile);
    void forgetAllTileCodes();

    unsigned char* encoderBuffer;  // owned, encoderBufferSize bytes used
    zorvcHuffmanTree* yDCTree;     // owned
    zorvcHuffmanTree* yACTree;     // owned
    zorvcHuffmanTree* uvDCTree;    // owned
    zorvcHuffmanTree* uvACTree;    // owned
    std::uint16_t quantTables[128];  // natural order: 0-63 luminance, 64-127 chrominance
    std::int16_t* CoeffBuffer;       // owned (calloc/free); 6 blocks x 64 per tile, raster order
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

    // Lookup tables of the four trees, for decodeBlockFast.
    zorvcHuffmanLookupTable yDCLookup;
    zorvcHuffmanLookupTable yACLookup;
    zorvcHuffmanLookupTable uvDCLookup;
    zorvcHuffmanLookupTable uvACLookup;
    // The end of the current frame's scan data, and the first 0xFF byte at
    // or after scanBytePtr (the end when there is none).
    const unsigned char* scanStart;
    const unsigned char* scanEnd;
    const unsigned char* plainScanEnd;
    // Set by tests to run the bit-serial reference decoder instead.
    bool bitSerialDecoding;
    // The coded bits of every tile of the store, see encodeScanFromTileCodes.
    zorvcTileCodeCache tileCodes;
    // Set by tests to run the plain encoder over the whole store instead.
    bool plainEncoding;
    // Set by decodeTiles when the frame carried every tile and each tile's
    // cached code is the camera's bits as they stand, so that the camera's
    // scan up to reusableScanEnd is the output scan without its padding.
    bool scanReusable;
    ScanPosition reusableScanEnd;

    static const int ZigZagMap[64];
    static const unsigned char ZigZag_StoreMap[64];
    static const unsigned char HuffTbl_Y_UV_DC[64];
    static const unsigned char HuffTbl_Y_UV_AC[384];
    static HuffCodeTblEntry Huff_Y_UV[2 * huffBlockEntries];
    static HuffmanBufferStateRecord HuffmanBufferState;
    static bool firstcall;
    // 2^(s-1) for size s, the smallest positive value of that size.
    static const int bases[16];
};
