#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/zorvcDidntWorkOutException.h"
#include "common/zorvc_namespace.h"
#include "input/zorvcZovikDecoderBackEnd.h"
#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"
#include "scan/zorvcBitPacker.h"
#include "scan/zorvcStuffedScanWriter.h"

namespace {

[[noreturn]] void fatalConversionError(const char* line)
{
    zorvc::sendStatusMsg(line, nullptr);
    zorvc::fatalExit(zorvc::fatalExitStatus);
}

[[noreturn]] void fatalInvalidCodeword()
{
    std::puts(" !!! invalid codeword !!!");
    zorvc::fatalExit(zorvc::fatalExitStatus);
}

// Number of significant bits of |value|; 0 for 0.
int sizeCategory(int value)
{
    unsigned int magnitude = value < 0 ? -value : value;
    int category = 0;
    while (magnitude != 0) {
        ++category;
        magnitude >>= 1;
    }
    return category;
}

// The additional bits of a value of the given category: the value itself
// when positive, the low bits of value - 1 when negative.
std::uint32_t valueBits(int value, int category)
{
    const int bits = value < 0 ? value - 1 : value;
    return static_cast<std::uint32_t>(bits) & ((1u << category) - 1u);
}

// sizeCategory for a value known to be non-zero, without the loop.
int sizeCategoryOfNonZero(int value)
{
    const unsigned int magnitude = static_cast<unsigned int>(value < 0 ? -value : value);
    return 32 - __builtin_clz(magnitude);
}

// Appends a folded code word (length in bits 27-31, code below).
void packCodeWord(zorvcBitPacker& packer, std::uint32_t word)
{
    packer.put(word & 0x7FFFFFF, static_cast<int>(word >> 27));
}

// Wraps modulo 2^16, as the stored coefficients and predictors do.
std::int16_t toInt16(int value)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// Bit position of a scan bit mask within its byte: 0 for 0x80, 7 for 0x01.
int bitIndexOf(unsigned char mask)
{
    return __builtin_clz(mask) - 24;
}

std::uint64_t loadBigEndian64(const unsigned char* bytes)
{
    std::uint64_t value = 0;
    for (int n = 0; n < 8; ++n)
        value = value << 8 | bytes[n];
    return value;
}

// EXTEND of T.81 F.2.2.1: `size` additional bits taken as an unsigned
// number; a leading 0 bit marks a negative value.
int extendAdditionalBits(unsigned int bits, int size)
{
    const unsigned int half = 1u << (size - 1);
    return bits >= half ? static_cast<int>(bits) : static_cast<int>(bits) - static_cast<int>(2 * half - 1);
}

// The smallest tile code is 32 bits (four luminance blocks of DC 00 and
// EOB 1010, two chrominance blocks of 00 00).
constexpr std::size_t maxTilesInEncoderBuffer = 0x100000 / 4;

// The walk of the bit-serial decoder over the first bits of `bits`, for
// codes up to 16 bits. Returns the code length and sets the symbol, or
// returns 0 at a step into the ground node's loop: the bits are no codeword
// and the bit-serial walk is to tell where.
int walkCodeInBits(zorvcHuffmanTree::Node* root, std::uint64_t bits, int& symbol)
{
    zorvcHuffmanTree::Node* node = root;
    for (int length = 1; length <= 16; ++length, bits <<= 1) {
        zorvcHuffmanTree::Node* next = (bits >> 63) != 0 ? node->child1 : node->child0;
        if (next == node)
            return 0;
        if (next->isLeaf) {
            symbol = next->value;
            return length;
        }
        node = next;
    }
    return 0;
}

constexpr int dcLookaheadBits = 9;
constexpr int acLookaheadBits = 12;

constexpr int maxCodedDCDifference = 2046;
// The standard AC tables have codes for size categories 1..10 only.
constexpr int maxCodedACValue = 1023;

// An AC value the standard tables can code. Larger ones cannot come from a
// decoded scan; clamping them keeps the output a valid JPEG all the same.
inline int codableACValue(int value)
{
    return value > maxCodedACValue ? maxCodedACValue : value < -maxCodedACValue ? -maxCodedACValue : value;
}

}  // namespace

// Luminance DC (K.3) at byte 0, chrominance DC (K.4) at byte 28, then zeros.
const unsigned char zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffTbl_Y_UV_DC[64] = {
    // K.3
    0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0a, 0x0b,
    // K.4
    0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0a, 0x0b,
    // unused
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Luminance AC (K.5) at byte 0, chrominance AC (K.6) at byte 178, then zeros.
const unsigned char zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffTbl_Y_UV_AC[384] = {
    // K.5
    0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04,
    0x00, 0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12,
    0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
    0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a,
    0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85,
    0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
    0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2,
    0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
    0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
    // K.6
    0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04,
    0x00, 0x01, 0x02, 0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21,
    0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81,
    0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17,
    0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6,
    0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9,
    0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
    // unused
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
};


const int zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ZigZagMap[64] = {
    0, 1, 8, 16, 9, 2, 3, 10,
    17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34,
    27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46,
    53, 60, 61, 54, 47, 55, 62, 63,
};

const unsigned char zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ZigZag_StoreMap[64] = {
    0, 1, 5, 6, 14, 15, 27, 28,
    2, 4, 7, 13, 16, 26, 29, 42,
    3, 8, 12, 17, 25, 30, 41, 43,
    9, 11, 18, 24, 31, 40, 44, 53,
    10, 19, 23, 32, 39, 45, 52, 54,
    20, 22, 33, 38, 46, 51, 55, 60,
    21, 34, 37, 47, 50, 56, 59, 61,
    35, 36, 48, 49, 57, 58, 62, 63,
};

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffCodeTblEntry zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::Huff_Y_UV[2 * huffBlockEntries];
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffmanBufferStateRecord zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffmanBufferState;
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::firstcall = false;

const int zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::bases[16] = {
    0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
};

// ---------------------------------------------------------------------------
// Set-up

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(zorvcZovikScanToJPEGConverterBackEnd* receiver)
    : encoderBuffer(nullptr),
      yDCTree(nullptr),
      yACTree(nullptr),
      uvDCTree(nullptr),
      uvACTree(nullptr),
      quantTables{},
      CoeffBuffer(nullptr),
      coeffBufferTilesX(0),
      coeffBufferTilesY(0),
      scanBytePtr(nullptr),
      scanBitMask(0x80),
      scanBytesLeft(0),
      additionalBitsValue(0),
      jfifHeader{0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                 0x00},
      sofHeader{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03,
                0x11, 0x01},
      sosHeader{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00},
      jpegBackEnd(receiver),
      scanStart(nullptr),
      scanEnd(nullptr),
      plainScanEnd(nullptr),
      bitSerialDecoding(false),
      plainEncoding(false),
      scanReusable(false),
      reusableScanEnd{nullptr, 0}
{
    // One spare byte beyond the buffer proper, never written: bufferLimit
    // (start + size + 1) then stays a pointer into or one past the array.
    encoderBuffer = new unsigned char[encoderBufferSize + 1];
    initHuffmanEncoderBufferState();
    calcFoldedHuffTables();
    buildTrees();
    // The DC codes of everyday differences have up to 9 bits, so a short
    // table does for them; the AC tables take codes of up to 12 bits in.
    yDCLookup.buildFromTree(yDCTree->getRoot(), dcLookaheadBits);
    yACLookup.buildFromTree(yACTree->getRoot(), acLookaheadBits);
    uvDCLookup.buildFromTree(uvDCTree->getRoot(), dcLookaheadBits);
    uvACLookup.buildFromTree(uvACTree->getRoot(), acLookaheadBits);

    char line[64];
    std::snprintf(line, sizeof line, "symbols in Y/DC Huffman table : %d", yDCTree->countLeaves());
    zorvc::sendStatusMsg(line, this);
    std::snprintf(line, sizeof line, "symbols in Y/AC Huffman table : %d", yACTree->countLeaves());
    zorvc::sendStatusMsg(line, this);
    std::snprintf(line, sizeof line, "symbols in UV/DC Huffman table : %d", uvDCTree->countLeaves());
    zorvc::sendStatusMsg(line, this);
    std::snprintf(line, sizeof line, "symbols in UV/AC Huffman table : %d", uvACTree->countLeaves());
    zorvc::sendStatusMsg(line, this);
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::buildTrees()
{
    try {
        buildTree(yDCTree, DefaultHuffmanTable_Y_DC);
        buildTree(yACTree, DefaultHuffmanTable_Y_AC);
        buildTree(uvDCTree, DefaultHuffmanTable_UV_DC);
        buildTree(uvACTree, DefaultHuffmanTable_UV_AC);
    } catch (...) {
        std::fputs("\n EXCEPTION \n\n", stderr);
        releaseTrees();
        // The destructor will not run for a half-built object.
        delete[] encoderBuffer;
        encoderBuffer = nullptr;
        throw;
    }
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::buildTree(zorvcHuffmanTree*& tree, const unsigned char* table)
{
    tree = new zorvcHuffmanTree();
    if (tree->configureFromTable(table, 16))
        throw zorvcDidntWorkOutException();
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::releaseTrees()
{
    zorvcHuffmanTree** trees[] = {&yDCTree, &yACTree, &uvDCTree, &uvACTree};
    for (zorvcHuffmanTree** tree : trees) {
        delete *tree;
        *tree = nullptr;
    }
}

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::~zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly()
{
    // The receiver goes first: it writes its epilogue and frame count while
    // the rest of the converter still stands.
    delete jpegBackEnd;
    jpegBackEnd = nullptr;
    releaseTrees();
    std::free(CoeffBuffer);
    CoeffBuffer = nullptr;
    delete[] encoderBuffer;
    encoderBuffer = nullptr;
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::setYQuantizationTable(unsigned char* table)
{
    for (int k = 0; k < 64; ++k)
        quantTables[ZigZagMap[k]] = table[k];
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::setUVQuantizationTable(unsigned char* table)
{
    for (int k = 0; k < 64; ++k)
        quantTables[64 + ZigZagMap[k]] = table[k];
}

// ---------------------------------------------------------------------------
// Huffman encoder tables

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::calcFoldedHuffTables()
{
    if (firstcall)
        return;
    firstcall = true;
    for (int k = 0; k < 2; ++k) {
        const unsigned char* dc = HuffTbl_Y_UV_DC + 28 * k;
        generateHuffTables1(dc, dc + 16, 0, Huff_Y_UV + huffBlockEntries * k + 1);
        const unsigned char* ac = HuffTbl_Y_UV_AC + 178 * k;
        generateHuffTables1(ac, ac + 16, 1, Huff_Y_UV + huffBlockEntries * k);
    }
}

// Canonical code assignment (T.81 Annex C); each entry gets the code shifted
// left by the symbol's number of additional bits, and the total length.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::generateHuffTables1(const unsigned char* counts, const unsigned char* values, int isACTable,
                              HuffCodeTblEntry* output)
{
    std::uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int n = 0; n < counts[length - 1]; ++n) {
            const unsigned char symbol = *values++;
            const int extraBits = symbol & 0x0F;
            const int slot = isACTable ? 16 * (symbol & 0x0F) + (symbol >> 4) : symbol;
            output[slot] = ((code << extraBits) & huffEntryCodeMask) |
                           (static_cast<std::uint32_t>(length + extraBits) << huffEntryLengthShift);
            ++code;
        }
        code <<= 1;
    }
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::initHuffmanEncoderBufferState()
{
    HuffmanBufferState.bufferStart = encoderBuffer;
    HuffmanBufferState.bufferLimit = encoderBuffer + encoderBufferSize + 1;
    HuffmanBufferState.writePos = encoderBuffer;
    HuffmanBufferState.bitAccu = 0;
    HuffmanBufferState.bitCount = 0;
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::resetHuffmanEncoderBufferState()
{
    HuffmanBufferState.bufferStart = encoderBuffer;
    HuffmanBufferState.writePos = encoderBuffer;
    HuffmanBufferState.bitAccu = 0;
    HuffmanBufferState.bitCount = 0;
}

// ---------------------------------------------------------------------------
// Frame conversion

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame)
{
    if (backEnd == nullptr)
        return;
    if (!ensureCoeffBuffer(frame))
        return;
    scanBitMask = 0x80;
    scanBytePtr = frame->scanBytes;
    scanBytesLeft = frame->scanLength;
    if (scanBytePtr == nullptr || scanBytesLeft <= 0) {
        backEnd->errorEncountered();
        return;
    }
    scanStart = scanBytePtr;
    scanEnd = scanBytePtr + scanBytesLeft;
    findPlainScanEnd(scanBytePtr);
    if (!decodeTiles(frame))
        return;
    if (jpegBackEnd != nullptr)
        emitFrame(frame);
}

// ---------------------------------------------------------------------------
// Tile decoding

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::failFrame(const char* statusLine)
{
    if (statusLine != nullptr)
        zorvc::sendStatusMsg(statusLine, this);
    backEnd->errorEncountered();
    return false;
}

// Tile counts that cannot be stored (negative, or a byte size beyond size_t)
// give false.
static bool storeTileCount(int tilesX, int tilesY, std::size_t& tiles)
{
    if (tilesX < 0 || tilesY < 0)
        return false;
    const std::size_t x = static_cast<std::size_t>(tilesX);
    const std::size_t y = static_cast<std::size_t>(tilesY);
    if (y != 0 && x > SIZE_MAX / 768 / y)
        return false;
    tiles = x * y;
    return true;
}

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ensureCoeffBuffer(const Frame* frame)
{
    if (frame->tilesX != coeffBufferTilesX || frame->tilesY != coeffBufferTilesY) {
        std::free(CoeffBuffer);
        CoeffBuffer = nullptr;
        coeffBufferTilesX = 0;
        coeffBufferTilesY = 0;
        std::size_t tiles = 0;
        // calloc leaves the pages to the OS until they are touched, and the
        // zero blocks of tiles not yet received encode within every limit.
        // At least one tile, so that an empty picture still gets a store.
        if (storeTileCount(frame->tilesX, frame->tilesY, tiles))
            CoeffBuffer = static_cast<std::int16_t*>(std::calloc(tiles == 0 ? 1 : tiles, bytesPerTile));
        // A new store: no cached tile code belongs to it. A picture of more
        // tiles than could ever be coded into the encoder buffer (each tile
        // takes at least 32 bits) gets no cache: the plain encoder stops at
        // the full buffer anyway, and the cache would only take memory.
        tileCodes.reset(CoeffBuffer != nullptr && tiles <= maxTilesInEncoderBuffer ? tiles : 0);
        if (CoeffBuffer != nullptr) {
            coeffBufferTilesX = frame->tilesX;
            coeffBufferTilesY = frame->tilesY;
            zorvc::sendStatusMsg("JPG converter : reallocated coeff buffer", this);
        } else {
            zorvc::sendStatusMsg("JPG converter : reallocated coeff buffer failed!", this);
        }
    }
    if (CoeffBuffer == nullptr)
        return failFrame("JPG converter : CoeffBuffer == NULL!");
    return true;
}

// A tile is carried when its bit is set; bits beyond the bytes the bitmap
// really holds count as 0. Returns the first carried tile from `tile` on,
// or `tiles` if there is none. A delta frame carries few tiles, so the
// bitmap is searched a byte (eight tiles) at a time.
static std::size_t nextPresentTile(const unsigned char* tileBits, int tileBitsLength, std::size_t tile,
                                   std::size_t tiles)
{
    if (tileBits == nullptr)
        return tile;
    const std::size_t bytes = tileBitsLength <= 0 ? 0 : static_cast<std::size_t>(tileBitsLength);
    while (tile < tiles) {
        const std::size_t byteIndex = tile >> 3;
        if (byteIndex >= bytes)
            return tiles;
        // The bits of this tile and the ones after it in the byte.
        const unsigned int pending = tileBits[byteIndex] & (0xFFu >> (tile & 7));
        if (pending != 0) {
            const std::size_t found = (byteIndex << 3) + static_cast<std::size_t>(__builtin_clz(pending) - 24);
            return found < tiles ? found : tiles;
        }
        tile = (byteIndex + 1) << 3;
    }
    return tiles;
}

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::decodeTiles(const Frame* frame)
{
    zorvcHuffmanTree* const dcTrees[6] = {yDCTree, yDCTree, yDCTree, yDCTree, uvDCTree, uvDCTree};
    zorvcHuffmanTree* const acTrees[6] = {yACTree, yACTree, yACTree, yACTree, uvACTree, uvACTree};
    const BlockTables luma{&yDCLookup, yDCTree, &yACLookup, yACTree};
    const BlockTables chroma{&uvDCLookup, uvDCTree, &uvACLookup, uvACTree};
    const BlockTables* const tablesOfBlock[6] = {&luma, &luma, &luma, &luma, &chroma, &chroma};
    static const int componentOfBlock[6] = {0, 0, 0, 0, 1, 2};
    std::int16_t predictors[3] = {0, 0, 0};
    // The fast reader keeps its position to itself until the end (or a
    // failure, or a step of the bit-serial reader, which all set the fields).
    ScanCursor cursor{scanPosition(), 0, 0, false, 0};

    const std::size_t tiles = static_cast<std::size_t>(coeffBufferTilesX) * static_cast<std::size_t>(coeffBufferTilesY);
    scanReusable = tiles > 0;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        const std::size_t next = nextPresentTile(frame->tileBits, frame->tileBitsLength, tile, tiles);
        if (next != tile) {
            // Some tiles are not carried: the camera's scan is not the picture's.
            scanReusable = false;
            tile = next;
            if (tile == tiles)
                break;
        }
        std::int16_t* block = CoeffBuffer + tile * 6 * 64;
        // Before the first block: a frame that fails inside this tile leaves
        // it partly new, and the cached code must not be used for it.
        forgetTileCode(tile);
        // The DC values the camera's boundary codes of this tile are taken against.
        const std::int16_t scanPredecessor[3] = {predictors[0], predictors[1], predictors[2]};
        BlockTrace traces[6];
        // Every other block begins where the one before it ended.
        traces[0].start = positionOf(cursor);
        traces[0].startBit = unstuffedBitOf(traces[0].start, cursor.stuffedBytes);
        for (int b = 0; b < 6; ++b, block += 64) {
            std::int16_t& predictor = predictors[componentOfBlock[b]];
            const bool decoded =
                bitSerialDecoding
                    ? decodeBlock(block, dcTrees[b], acTrees[b], predictor)
                    : decodeBlockFast(block, *tablesOfBlock[b], predictor, cursor, traces[b]);
            if (!decoded)
                return false;
        }
        // Coded now, while the tile and its scan bits are at hand.
        if (!plainEncoding && !bitSerialDecoding && tileCodes.tileCount() == tiles)
            scanReusable = cacheDecodedTile(tile, traces, scanPredecessor) && scanReusable;
        else
            scanReusable = false;
        reusableScanEnd = traces[5].end;
        backEnd->videoTileReceived();
    }
    if (!bitSerialDecoding)
        setScanPosition(positionOf(cursor));
    return true;
}

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::decodeBlock(std::int16_t* block, zorvcHuffmanTree* dcTree, zorvcHuffmanTree* acTree,
                      std::int16_t& predictor)
{
    const zorvcHuffmanTree::Node* leaf = walkCode(dcTree->getRoot());
    if (leaf == nullptr)
        return failFrame("JPG converter : 1) huffman_leaf_node DC == NULL");
    int difference = 0;
    const int dcSize = leaf->value & 0x0F;
    if (dcSize != 0) {
        const int* value = consumeAdditionalBits(dcSize);
        if (value == nullptr)
            return failFrame("JPG converter : Return val consumeAdditionalBits() == NULL");
        difference = *value;
    }
    predictor = toInt16(difference + predictor);
    block[0] = predictor;

    zorvcHuffmanTree::Node* const acRoot = acTree->getRoot();
    int k = 1;
    int remaining = 63;
    while (remaining > 0) {
        leaf = walkCode(acRoot);
        if (leaf == nullptr)
            return failFrame("JPG converter : 2)huffman_leaf_node AC == NULL");
        if (leaf->value == 0x00) {
            for (; k < 64; ++k)
                block[ZigZagMap[k]] = 0;
            return true;
        }
        const int run = leaf->value >> 4;
        const int size = leaf->value & 0x0F;
        int coefficient = 0;
        if (size != 0) {
            const int* value = consumeAdditionalBits(size);
            if (value == nullptr)
                return failFrame("JPG converter : return val consumeAdditionalBits() == NULL");
            coefficient = *value;
        }
        if (run + 1 > remaining)
            return failFrame("too many AC coeffs!");
        for (int n = 0; n < run; ++n, ++k)
            block[ZigZagMap[k]] = 0;
        block[ZigZagMap[k]] = toInt16(coefficient);
        ++k;
        remaining -= run + 1;
    }
    return true;
}

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::decodeBlockFast(std::int16_t* block,
                                                                         const BlockTables& tables,
                                                                         std::int16_t& predictor, ScanCursor& cursor,
                                                                         BlockTrace& trace)
{
    const zorvcHuffmanLookupTable& dcTable = *tables.dcTable;
    const zorvcHuffmanLookupTable& acTable = *tables.acTable;
    // The block is decoded in place over zeros, so runs of zeros cost
    // nothing. Its old coefficients are kept aside, as a failure leaves the
    // block as the bit-serial decoder leaves it: the zigzag positions before
    // `k` new, the rest as they were.
    static const std::int16_t zeros[64] = {};
    std::int16_t old[64];
    std::memcpy(old, block, sizeof old);
    std::memcpy(block, zeros, sizeof old);
    std::int16_t* const decoded = block;
    int k = 0;
    auto fail = [this, &cursor, &k, &old, block](const char* statusLine) {
        for (int n = k; n < 64; ++n)
            block[ZigZagMap[n]] = old[ZigZagMap[n]];
        setScanPosition(positionOf(cursor));
        return failFrame(statusLine);
    };
    DecodedSymbol taken = takeSymbol(cursor, dcTable, tables.dcTree);
    switch (taken.outcome) {
    case codeExhausted:
        return fail("JPG converter : 1) huffman_leaf_node DC == NULL");
    case additionalBitsExhausted:
        return fail("JPG converter : Return val consumeAdditionalBits() == NULL");
    case symbolTaken:
        break;
    }
    predictor = toInt16(taken.value + predictor);
    decoded[0] = predictor;
    const ScanPosition afterDC = positionOf(cursor);
    trace.afterDC = afterDC;
    trace.afterDCBit = unstuffedBitOf(afterDC, cursor.stuffedBytes);
    int lastNonZero = 0;

    bool zeroRunPending = false;  // a ZRL code that no value has followed yet
    k = 1;
    while (k < 64) {
        switch (takeACCodesFast(cursor, acTable, decoded, k, lastNonZero, zeroRunPending)) {
        case acNeedsTakeSymbol:
            break;
        case acEndOfBlock:
        case acBlockFull:
            k = 64;
            continue;
        case acTooManyCoefficients:
            return fail("too many AC coeffs!");
        }
        taken = takeSymbol(cursor, acTable, tables.acTree);
        switch (taken.outcome) {
        case codeExhausted:
            return fail("JPG converter : 2)huffman_leaf_node AC == NULL");
        case additionalBitsExhausted:
            return fail("JPG converter : return val consumeAdditionalBits() == NULL");
        case symbolTaken:
            break;
        }
        if (taken.symbol == 0x00)
            break;  // end of block: the rest stays zero
        const int run = taken.symbol >> 4;
        if (run + 1 > 64 - k)
            return fail("too many AC coeffs!");
        k += run;
        decoded[ZigZagMap[k]] = toInt16(taken.value);
        // Only 0xF0 has size 0 here; any other size gives a non-zero value.
        zeroRunPending = (taken.symbol & 0x0F) == 0;
        if (!zeroRunPending)
            lastNonZero = k;
        ++k;
    }
    trace.lastNonZero = lastNonZero;
    const ScanPosition end = positionOf(cursor);
    trace.end = end;
    trace.endBit = unstuffedBitOf(end, cursor.stuffedBytes);
    trace.canonical = !zeroRunPending;
    return true;
}

// The common case of the AC loop of decodeBlockFast, kept apart so that
// the reader's state stays in registers: codes that fit the table's
// lookahead together with their additional bits, from plain bytes. Those
// bits come before any check of the bit-serial reader could fire (see
// takeSymbol), and reloading as soon as fewer bits than the lookahead are
// left keeps every bit used within the loaded ones. Stops, the cursor on
// the next code and `k` on the next zigzag position, at the end of the
// block, at a run that overfills it (after its code, as the bit-serial
// decoder finds it), and before any code that takeSymbol must take: near
// an 0xFF or the end of the data, or with code or value bits beyond the
// lookahead.
inline zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ACStretchEnd
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::takeACCodesFast(ScanCursor& cursor,
                                                                    const zorvcHuffmanLookupTable& acTable,
                                                                    std::int16_t* decoded, int& k, int& lastNonZero,
                                                                    bool& zeroRunPending) const
{
    using Lookup = zorvcHuffmanLookupTable;
    if (!cursor.plain)
        return acNeedsTakeSymbol;
    unsigned char* at = cursor.at.byte;
    std::uint64_t bits = cursor.bits;
    int bitsLeft = cursor.bitsLeft;
    int position = k;
    int last = lastNonZero;
    bool pending = zeroRunPending;
    const int lookahead = acTable.lookaheadBits();
    const unsigned char* const plainEnd = plainScanEnd;
    ACStretchEnd end = acBlockFull;
    while (position < 64) {
        if (bitsLeft < lookahead) {
            const int consumed = 64 - bitsLeft;
            unsigned char* const byte = at + (consumed >> 3);
            if (byte + 8 > plainEnd) {
                end = acNeedsTakeSymbol;
                break;
            }
            at = byte;
            bits = loadBigEndian64(byte) << (consumed & 7);
            bitsLeft = 64 - (consumed & 7);
        }
        const Lookup::Entry entry = acTable.lookupLeftAligned(bits);
        if (!Lookup::hasValue(entry)) {
            end = acNeedsTakeSymbol;
            break;
        }
        const int taken = Lookup::bitsTaken(entry);
        bits <<= taken;
        bitsLeft -= taken;
        const int symbol = Lookup::symbol(entry);
        if (symbol == 0x00) {
            end = acEndOfBlock;
            break;
        }
        // The run's value lands at position + run, which must be in the block.
        const int run = symbol >> 4;
        if (position + run > 63) {
            end = acTooManyCoefficients;
            break;
        }
        position += run;
        decoded[ZigZagMap[position]] = toInt16(Lookup::value(entry));
        // Only 0xF0 has size 0 here; any other size gives a non-zero value.
        pending = (symbol & 0x0F) == 0;
        last = pending ? last : position;
        ++position;
    }
    cursor.at.byte = at;
    cursor.bits = bits;
    cursor.bitsLeft = bitsLeft;
    k = position;
    lastNonZero = last;
    zeroRunPending = pending;
    return end;
}

// The next code and its additional bits, several bits per step. A code and
// its bits take at most 27 bits, so when the next 8 data bytes lie inside
// the scan data and every 0xFF among them is followed by its stuffed 0x00,
// the bit-serial reader would take the same bits without any of its checks
// firing: no data runs out, no 0xFF ends the data or stands before a marker.
// Codes longer than the table's lookahead are walked through the tree on
// the same bits. Anything else, an invalid codeword included, goes to the
// bit-serial reader from the same position.
inline zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ScanPosition
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::positionOf(const ScanCursor& cursor)
{
    if (!cursor.plain)
        return cursor.at;
    const int position = 64 - cursor.bitsLeft;  // bits loaded at cursor.at since its byte began
    return ScanPosition{cursor.at.byte + (position >> 3), position & 7};
}

inline std::int64_t zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::unstuffedBitOf(ScanPosition at,
                                                                                    std::int64_t stuffedBytes) const
{
    return 8 * ((at.byte - scanStart) - stuffedBytes) + at.bit;
}

inline zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::DecodedSymbol
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::takeSymbol(ScanCursor& cursor, const zorvcHuffmanLookupTable& table,
                                                               zorvcHuffmanTree* tree)
{
    ScanPosition& at = cursor.at;
    if (cursor.bitsLeft < maxSymbolBits) {
        at = positionOf(cursor);
        // Nearly always the next 8 bytes are plain; near an 0xFF they are
        // gathered one by one.
        cursor.plain = at.byte + 8 <= plainScanEnd;
        std::uint64_t bytes = 0;
        if (cursor.plain)
            bytes = loadBigEndian64(at.byte);
        else if (!peekStuffedBytes(at.byte, bytes))
            return takeSymbolBitSerial(cursor, tree);
        cursor.bits = bytes << at.bit;
        cursor.bitsLeft = 64 - at.bit;
    }
    const std::uint64_t bits = cursor.bits;
    const zorvcHuffmanLookupTable::Entry entry =
        table.lookupLeftAligned(bits);
    int codeLength;
    int symbol = 0;
    int value;
    if (entry != 0) {
        codeLength = zorvcHuffmanLookupTable::codeLength(entry);
        symbol = zorvcHuffmanLookupTable::symbol(entry);
    } else {
        codeLength = walkCodeInBits(tree->getRoot(), bits, symbol);
        if (codeLength == 0)
            return takeSymbolBitSerial(cursor, tree);
    }
    const int size = symbol & 0x0F;
    if (zorvcHuffmanLookupTable::hasValue(entry))
        value = zorvcHuffmanLookupTable::value(entry);
    else
        value = size == 0 ? 0 : extendAdditionalBits(static_cast<unsigned int>((bits << codeLength) >> (64 - size)), size);
    const int taken = codeLength + size;
    cursor.bits = bits << taken;
    cursor.bitsLeft -= taken;
    if (!cursor.plain) {
        const int position = at.bit + taken;
        at.bit = position & 7;
        for (int finished = position >> 3; finished > 0; --finished) {
            if (*at.byte == 0xFF) {
                at.byte += 2;
                ++cursor.stuffedBytes;
            } else {
                ++at.byte;
            }
        }
        if (at.byte > plainScanEnd)
            findPlainScanEnd(at.byte);
    }
    return DecodedSymbol{symbol, value, symbolTaken};
}

// From the cursor's position on, bit by bit; the cursor then reloads.
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::DecodedSymbol
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::takeSymbolBitSerial(ScanCursor& cursor, zorvcHuffmanTree* tree)
{
    const unsigned char* const from = positionOf(cursor).byte;
    setScanPosition(positionOf(cursor));
    DecodedSymbol taken{0, 0, symbolTaken};
    taken.outcome = takeSymbolBitSerial(tree, taken.symbol, taken.value);
    // Every 0xFF finished on the way had its stuffed 0x00 skipped.
    for (const unsigned char* byte = from; byte < scanBytePtr; ++byte)
        cursor.stuffedBytes += *byte == 0xFF;
    cursor.at = scanPosition();
    cursor.bitsLeft = 0;
    cursor.plain = false;  // `at` is exact
    return taken;
}

// The bit-serial way, with every check of the reader.
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::SymbolOutcome
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::takeSymbolBitSerial(zorvcHuffmanTree* tree, int& symbol, int& value)
{
    const zorvcHuffmanTree::Node* leaf = walkCode(tree->getRoot());
    if (leaf == nullptr)
        return codeExhausted;
    symbol = leaf->value;
    value = 0;
    const int size = symbol & 0x0F;
    if (size != 0) {
        const int* bits = consumeAdditionalBits(size);
        if (bits == nullptr)
            return additionalBitsExhausted;
        value = *bits;
    }
    // Past an 0xFF (and its stuffed 0x00): look for the next one.
    if (scanBytePtr > plainScanEnd)
        findPlainScanEnd(scanBytePtr);
    return symbolTaken;
}

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ScanPosition
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::scanPosition() const
{
    return ScanPosition{scanBytePtr, bitIndexOf(scanBitMask)};
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::setScanPosition(ScanPosition at)
{
    scanBytesLeft -= static_cast<int>(at.byte - scanBytePtr);
    scanBytePtr = at.byte;
    scanBitMask = static_cast<unsigned char>(0x80u >> at.bit);
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::findPlainScanEnd(const unsigned char* from)
{
    const void* ff = std::memchr(from, 0xFF, static_cast<std::size_t>(scanEnd - from));
    plainScanEnd = ff != nullptr ? static_cast<const unsigned char*>(ff) : scanEnd;
}

// The next 8 data bytes with the stuffed 0x00 bytes left out, the first one
// most significant; false when they do not all lie inside the scan data or
// an 0xFF among them is not followed by 0x00 there.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::peekStuffedBytes(const unsigned char* from,
                                                                          std::uint64_t& bits) const
{
    std::uint64_t value = 0;
    for (int n = 0; n < 8; ++n) {
        if (from >= scanEnd)
            return false;
        const unsigned char byte = *from++;
        if (byte == 0xFF) {
            if (from >= scanEnd || *from != 0x00)
                return false;
            ++from;
        }
        value = value << 8 | byte;
    }
    bits = value;
    return true;
}

// One tree step per bit. The ground node is the only node that leads to
// itself, so a step onto the current node means an invalid codeword.
zorvcHuffmanTree::Node* zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::walkCode(zorvcHuffmanTree::Node* root)
{
    zorvcHuffmanTree::Node* node = root;
    for (;;) {
        if (scanBytesLeft == 0)
            return nullptr;
        zorvcHuffmanTree::Node* next = readScanBit() ? node->child1 : node->child0;
        if (next == node)
            fatalInvalidCodeword();
        if (next->isLeaf)
            return next;
        node = next;
    }
}

// Never called with scanBytesLeft 0. A finished 0xFF must be followed by a
// stuffed 0x00, which is skipped right away.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::readScanBit()
{
    const bool bit = (*scanBytePtr & scanBitMask) != 0;
    scanBitMask >>= 1;
    if (scanBitMask == 0) {
        const unsigned char finished = *scanBytePtr;
        ++scanBytePtr;
        --scanBytesLeft;
        if (finished == 0xFF) {
            if (scanBytesLeft == 0)
                fatalConversionError("not more scan bytes!");
            if (*scanBytePtr != 0x00)
                fatalConversionError("unexpected marker encountered!");
            ++scanBytePtr;
            --scanBytesLeft;
        }
        scanBitMask = 0x80;
    }
    return bit;
}

// EXTEND of T.81 F.2.2.1: size bits, most significant first; a leading 0
// bit marks a negative value.
int* zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::consumeAdditionalBits(int size)
{
    if (scanBytesLeft == 0)
        return nullptr;
    const bool firstBit = readScanBit();
    if (size == 1) {
        additionalBitsValue = firstBit ? 1 : -1;
        return &additionalBitsValue;
    }
    int base = bases[size];
    if (!firstBit)
        base = 1 - 2 * base;
    int accumulator = 0;
    for (int n = 1; n < size; ++n) {
        if (scanBytesLeft == 0)
            return nullptr;
        accumulator = 2 * accumulator + (readScanBit() ? 1 : 0);
    }
    additionalBitsValue = accumulator + base;
    return &additionalBitsValue;
}

// ---------------------------------------------------------------------------
// JPEG emission

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::emitFrame(const Frame* frame)
{
    unsigned char soi[2] = {0xFF, 0xD8};
    unsigned char eoi[2] = {0xFF, 0xD9};

    jpegBackEnd->beginFrame();
    jpegBackEnd->receiveJPEGBytes(soi, 2);
    jpegBackEnd->receiveJPEGBytes(jfifHeader, sizeof jfifHeader);
    sendQuantizationTable(0);
    sendQuantizationTable(1);
    sofHeader[5] = static_cast<unsigned char>(frame->height >> 8);
    sofHeader[6] = static_cast<unsigned char>(frame->height);
    sofHeader[7] = static_cast<unsigned char>(frame->width >> 8);
    sofHeader[8] = static_cast<unsigned char>(frame->width);
    jpegBackEnd->receiveJPEGBytes(sofHeader, sizeof sofHeader);
    sendHuffmanTable(0x00, DefaultHuffmanTable_Y_DC, DefaultHuffmanTable_Y_DC_Size);
    sendHuffmanTable(0x10, DefaultHuffmanTable_Y_AC, DefaultHuffmanTable_Y_AC_Size);
    sendHuffmanTable(0x01, DefaultHuffmanTable_UV_DC, DefaultHuffmanTable_UV_DC_Size);
    sendHuffmanTable(0x11, DefaultHuffmanTable_UV_AC, DefaultHuffmanTable_UV_AC_Size);
    jpegBackEnd->receiveJPEGBytes(sosHeader, sizeof sosHeader);

    if (plainEncoding || !encodeScanFromTileCodes()) {
        encodeScan();
        flushFinalBits();
    }
    jpegBackEnd->receiveJPEGBytes(HuffmanBufferState.bufferStart,
                                  static_cast<int>(HuffmanBufferState.writePos - HuffmanBufferState.bufferStart));
    resetHuffmanEncoderBufferState();

    jpegBackEnd->receiveJPEGBytes(eoi, 2);
    jpegBackEnd->endFrame();
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::sendQuantizationTable(int table)
{
    unsigned char header[5] = {0xFF, 0xDB, 0x00, 0x43, static_cast<unsigned char>(table)};
    unsigned char values[64];
    for (int n = 0; n < 64; ++n)
        values[ZigZag_StoreMap[n]] = static_cast<unsigned char>(quantTables[64 * table + n] & 0xFF);
    jpegBackEnd->receiveJPEGBytes(header, 5);
    jpegBackEnd->receiveJPEGBytes(values, 64);
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::sendHuffmanTable(unsigned char classAndId, const unsigned char* table, int size)
{
    const int length = size + 3;
    unsigned char header[5] = {0xFF, 0xC4, static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length & 0xFF), classAndId};
    jpegBackEnd->receiveJPEGBytes(header, 5);
    // The receiver only reads the bytes; the interface just is not const.
    jpegBackEnd->receiveJPEGBytes(const_cast<unsigned char*>(table), size);
}

// One interleaved scan over every tile of the store; a tile is one MCU.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::encodeScan()
{
    std::int16_t predictors[3] = {0, 0, 0};
    const HuffCodeTblEntry* const luminance = Huff_Y_UV;
    const HuffCodeTblEntry* const chrominance = Huff_Y_UV + huffBlockEntries;
    const std::size_t tiles = static_cast<std::size_t>(coeffBufferTilesX) * static_cast<std::size_t>(coeffBufferTilesY);
    const std::int16_t* block = CoeffBuffer;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        for (int b = 0; b < 4; ++b, block += 64)
            encodeBlock(block, luminance, predictors[0]);
        encodeBlock(block, chrominance, predictors[1]);
        block += 64;
        encodeBlock(block, chrominance, predictors[2]);
        block += 64;
    }
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::encodeBlock(const std::int16_t* block, const HuffCodeTblEntry* codes, std::int16_t& predictor)
{
    const int difference = toInt16(block[0] - predictor);
    predictor = block[0];
    if (difference < -maxCodedDCDifference || difference > maxCodedDCDifference)
        fatalConversionError("Out of Range");
    const int dcCategory = sizeCategory(difference);
    emitCodeWord(codes[1 + dcCategory] | valueBits(difference, dcCategory));

    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (block[ZigZagMap[k]] == 0) {
            ++run;
            continue;
        }
        const int value = codableACValue(block[ZigZagMap[k]]);
        while (run > 15) {
            emitCodeWord(codes[15]);
            run -= 16;
        }
        const int category = sizeCategory(value);
        emitCodeWord(codes[16 * category + run] | valueBits(value, category));
        run = 0;
    }
    if (run > 0)
        emitCodeWord(codes[0]);
}

// Appends the word's bits below the pending ones; a full accumulator goes
// out as one group of four bytes and keeps only the bits that did not fit.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::emitCodeWord(HuffCodeTblEntry word)
{
    HuffmanBufferStateRecord& state = HuffmanBufferState;
    const int length = static_cast<int>(word >> huffEntryLengthShift);
    const std::uint32_t code = word & huffEntryCodeMask;
    const int total = state.bitCount + length;
    if (total < 32) {
        state.bitAccu |= code << (32 - total);
        state.bitCount = total;
        return;
    }
    const int spill = total - 32;
    state.bitAccu |= code >> spill;
    flushBitGroup();
    state.bitAccu = spill == 0 ? 0 : code << (32 - spill);
    state.bitCount = spill;
}

// Four bytes, each 0xFF followed by a stuffed 0x00: at most 8 bytes.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::flushBitGroup()
{
    HuffmanBufferStateRecord& state = HuffmanBufferState;
    if (state.bufferLimit - state.writePos <= 8)
        fatalConversionError("Huffman Buffer Overflow!");
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char byte = static_cast<unsigned char>(state.bitAccu >> shift);
        *state.writePos++ = byte;
        if (byte == 0xFF)
            *state.writePos++ = 0x00;
    }
}

// The pending bits, padded with 1 bits to a whole byte.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::flushFinalBits()
{
    HuffmanBufferStateRecord& state = HuffmanBufferState;
    if (state.bufferLimit - state.writePos <= 8)
        fatalConversionError("Huffman Buffer Overflow!");
    if (state.bitCount == 0)
        return;
    const std::uint32_t padded = state.bitAccu | (0xFFFFFFFFu >> state.bitCount);
    const int bytes = (state.bitCount + 7) / 8;
    for (int n = 0; n < bytes; ++n) {
        const unsigned char byte = static_cast<unsigned char>(padded >> (24 - 8 * n));
        *state.writePos++ = byte;
        if (byte == 0xFF)
            *state.writePos++ = 0x00;
    }
    state.bitAccu = 0;
    state.bitCount = 0;
}

// ---------------------------------------------------------------------------
// Encoding from the tile code cache

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::forgetTileCode(std::size_t tile)
{
    if (tile < tileCodes.tileCount())
        tileCodes.invalidate(tile);
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::forgetAllTileCodes()
{
    tileCodes.invalidateAll();
}

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::encodeScanFromTileCodes()
{
    const std::size_t tiles = static_cast<std::size_t>(coeffBufferTilesX) * static_cast<std::size_t>(coeffBufferTilesY);
    HuffmanBufferStateRecord& state = HuffmanBufferState;
    if (tileCodes.tileCount() != tiles || state.bufferStart != encoderBuffer || state.writePos != encoderBuffer ||
        state.bitCount != 0 || state.bitAccu != 0 || state.bufferLimit != encoderBuffer + encoderBufferSize + 1)
        return false;

    if (copyReusableScan()) {
        tileCodes.compactIfWorthIt();
        return true;
    }
    // Far enough from the end that no group of 8 bytes can cross it; the
    // plain encoder's limit lies beyond this one.
    zorvcStuffedScanWriter out(encoderBuffer, encoderBuffer + encoderBufferSize - 32);
    std::int16_t predictors[3] = {0, 0, 0};
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        const zorvcTileCodeCache::TileCode* code = &tileCodes.code(tile);
        if (!code->valid) {
            if (!codeTileFromStore(tile, nullptr, predictors))
                return false;
        } else if (code->predecessor[0] != predictors[0] || code->predecessor[1] != predictors[1] ||
                   code->predecessor[2] != predictors[2]) {
            // The tile before it changed: only its boundary DC codes do.
            if (!recodeTileBoundary(tile, predictors))
                return false;
        }
        code = &tileCodes.code(tile);
        if (code->dcOutOfRange)
            return false;
        out.putPacked(tileCodes.bytesOf(*code), code->bits);
        if (out.hasOverflowed())
            return false;
        predictors[0] = code->lastLumaDC;
        predictors[1] = code->cbDC;
        predictors[2] = code->crDC;
    }
    out.finish();
    if (out.hasOverflowed())
        return false;
    state.writePos = out.end();
    tileCodes.compactIfWorthIt();
    return true;
}

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::cacheDecodedTile(std::size_t tile, const BlockTrace* traces,
                                                                          const std::int16_t* scanPredecessor)
{
    // The tile before this one holds its final coefficients for this frame
    // (decoded before it, or not carried), so the boundary DC codes can be
    // taken against it now.
    std::int16_t predecessor[3] = {0, 0, 0};
    if (tile > 0) {
        const std::int16_t* before = CoeffBuffer + (tile - 1) * 6 * 64;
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
        codeTileFromStore(tile, lastNonZero, predecessor);
        return false;
    }
    if (scanPredecessor[0] != predecessor[0] || scanPredecessor[1] != predecessor[1] ||
        scanPredecessor[2] != predecessor[2]) {
        codeTileFromScan(tile, traces, predecessor);
        return false;
    }
    return copyTileFromScan(tile, traces, predecessor) && !tileCodes.code(tile).dcOutOfRange;
}

// The output scan of such a frame is the camera's bits from the start of
// its scan data to the end of the last tile: the bytes before the last
// partial one are that bit string stuffed as the writer would stuff it
// (the reader checked every 0xFF among them for its 0x00), so they are
// copied as they stand, and only the last byte is padded here. Frames
// whose scan comes near the end of the buffer take the usual way, whose
// checks decide about them.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::copyReusableScan()
{
    if (!scanReusable || reusableScanEnd.byte == nullptr)
        return false;
    const std::size_t wholeBytes = static_cast<std::size_t>(reusableScanEnd.byte - scanStart);
    if (wholeBytes > encoderBufferSize - 64)
        return false;
    unsigned char* out = encoderBuffer;
    std::memcpy(out, scanStart, wholeBytes);
    out += wholeBytes;
    if (reusableScanEnd.bit != 0) {
        const unsigned int kept = 0xFFu << (8 - reusableScanEnd.bit) & 0xFFu;
        const unsigned char last = static_cast<unsigned char>((*reusableScanEnd.byte & kept) | (~kept & 0xFFu));
        *out++ = last;
        if (last == 0xFF)
            *out++ = 0x00;
    }
    HuffmanBufferState.writePos = out;
    return true;
}

// Writes a new version of a tile's code: the three boundary DC codes taken
// against `predecessor`, each followed by the part that putPart(part, packer)
// appends. `code` brings the tile's DC values and internal range flag.
template <typename PutPart>
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::writeTileCode(std::size_t tile,
                                                                       zorvcTileCodeCache::TileCode code,
                                                                       const std::int16_t* predecessor, PutPart putPart)
{
    unsigned char* const start = tileCodes.beginTile();
    if (start == nullptr)
        return false;
    const std::int16_t dcs[3] = {code.firstLumaDC, code.cbDC, code.crDC};
    code.dcOutOfRange = code.internalDCOutOfRange;
    zorvcBitPacker packer(start);
    for (int part = 0; part < 3; ++part) {
        code.predecessor[part] = predecessor[part];
        const int difference = toInt16(dcs[part] - predecessor[part]);
        if (difference < -maxCodedDCDifference || difference > maxCodedDCDifference) {
            // There is no code for it: the plain encoder will code this
            // frame and report it.
            code.dcOutOfRange = true;
        } else {
            const int category = difference == 0 ? 0 : sizeCategoryOfNonZero(difference);
            const HuffCodeTblEntry* codes = Huff_Y_UV + (part == 0 ? 0 : huffBlockEntries);
            packCodeWord(packer, codes[1 + category] | valueBits(difference, category));
        }
        code.partBegin[part] = static_cast<std::uint16_t>(packer.bitsPut());
        putPart(part, packer);
        code.partEnd[part] = static_cast<std::uint16_t>(packer.bitsPut());
    }
    code.bits = static_cast<std::uint16_t>(packer.bitsPut());
    unsigned char* const end = packer.finish();
    tileCodes.commitTile(tile, code, static_cast<std::size_t>(end - start));
    return true;
}

// The DC values a tile's boundary codes need, and whether a DC difference
// inside the tile is out of range.
static zorvcTileCodeCache::TileCode tileDCs(const std::int16_t* blocks)
{
    zorvcTileCodeCache::TileCode code{};
    code.firstLumaDC = blocks[0];
    code.lastLumaDC = blocks[3 * 64];
    code.cbDC = blocks[4 * 64];
    code.crDC = blocks[5 * 64];
    for (int b = 1; b < 4; ++b) {
        const int difference = toInt16(blocks[64 * b] - blocks[64 * (b - 1)]);
        if (difference < -maxCodedDCDifference || difference > maxCodedDCDifference)
            code.internalDCOutOfRange = true;
    }
    return code;
}

// A tile just decoded whose blocks are all canonical: its parts are the very
// bits of the camera's scan, copied without the stuffing. Part 0 runs from
// the end of luminance block 0's DC code to the end of block 3: the DC
// differences of blocks 1-3 are taken within the tile, in the camera's scan
// as in ours.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::codeTileFromScan(std::size_t tile, const BlockTrace* traces,
                                                                          const std::int16_t* predecessor)
{
    const ScanPosition from[3] = {traces[0].afterDC, traces[4].afterDC, traces[5].afterDC};
    const ScanPosition to[3] = {traces[3].end, traces[4].end, traces[5].end};
    return writeTileCode(tile, tileDCs(CoeffBuffer + tile * 6 * 64), predecessor,
                         [&](int part, zorvcBitPacker& packer) { packScanBits(packer, from[part], to[part]); });
}

// A tile just decoded whose blocks are all canonical and whose boundary DC
// differences in the camera's scan are taken against the same values as in
// ours (as in every frame that carries all tiles): the tile's code is the
// scan's bits from its first DC code to its end, copied in one go.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::copyTileFromScan(std::size_t tile, const BlockTrace* traces,
                                                                          const std::int16_t* predecessor)
{
    unsigned char* const start = tileCodes.beginTile();
    if (start == nullptr)
        return false;
    zorvcTileCodeCache::TileCode code = tileDCs(CoeffBuffer + tile * 6 * 64);
    const std::int16_t dcs[3] = {code.firstLumaDC, code.cbDC, code.crDC};
    code.dcOutOfRange = code.internalDCOutOfRange;
    for (int part = 0; part < 3; ++part) {
        code.predecessor[part] = predecessor[part];
        const int difference = toInt16(dcs[part] - predecessor[part]);
        if (difference < -maxCodedDCDifference || difference > maxCodedDCDifference)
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
    tileCodes.commitTile(tile, code, static_cast<std::size_t>(end - start));
    return true;
}

// A tile coded from its coefficients, as the plain encoder codes them.
// lastNonZero (six zigzag positions, from the decoder) may be null.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::codeTileFromStore(std::size_t tile, const int* lastNonZero,
                                                                           const std::int16_t* predecessor)
{
    const std::int16_t* const blocks = CoeffBuffer + tile * 6 * 64;
    int last[6];
    for (int b = 0; b < 6; ++b) {
        if (lastNonZero != nullptr) {
            last[b] = lastNonZero[b];
            continue;
        }
        const std::int16_t* block = blocks + 64 * b;
        int k = 63;
        while (k > 0 && block[ZigZagMap[k]] == 0)
            --k;
        last[b] = k;
    }
    const HuffCodeTblEntry* const luminance = Huff_Y_UV;
    const HuffCodeTblEntry* const chrominance = Huff_Y_UV + huffBlockEntries;
    return writeTileCode(tile, tileDCs(blocks), predecessor, [&](int part, zorvcBitPacker& packer) {
        if (part != 0) {
            packACCodes(blocks + 64 * (3 + part), chrominance, last[3 + part], packer);
            return;
        }
        // Luminance block 0 without its DC code, then blocks 1-3 complete.
        packACCodes(blocks, luminance, last[0], packer);
        for (int b = 1; b < 4; ++b) {
            const int difference = toInt16(blocks[64 * b] - blocks[64 * (b - 1)]);
            // Out of range is flagged by tileDCs; it has no code to write.
            if (difference >= -maxCodedDCDifference && difference <= maxCodedDCDifference) {
                const int category = difference == 0 ? 0 : sizeCategoryOfNonZero(difference);
                packCodeWord(packer, luminance[1 + category] | valueBits(difference, category));
            }
            packACCodes(blocks + 64 * b, luminance, last[b], packer);
        }
    });
}

// The same tile against a new predecessor: new boundary DC codes, the parts
// copied from its current version.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::recodeTileBoundary(std::size_t tile,
                                                                            const std::int16_t* predecessor)
{
    const zorvcTileCodeCache::TileCode old = tileCodes.code(tile);
    return writeTileCode(tile, old, predecessor, [&](int part, zorvcBitPacker& packer) {
        // Looked up here: making room for the new version may have moved the arena.
        packer.putPackedBits(tileCodes.bytesOf(old), old.partBegin[part], old.partEnd[part]);
    });
}

// The scan bits from one position to another, the stuffed 0x00 after each
// 0xFF left out.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::packScanBits(zorvcBitPacker& packer, ScanPosition from,
                                                                     ScanPosition to)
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
            const std::uint64_t word = zorvcStuffedScanWriter::loadBigEndian64(byte);
            // The top bit of every 0xFF byte, exactly (no carries between bytes).
            const std::uint64_t inverted = ~word;
            const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
            const std::uint64_t ffBytes = ~(((inverted & low7) + low7) | inverted | low7);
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
            const std::uint32_t word = zorvcStuffedScanWriter::loadBigEndian32(byte);
            const std::uint32_t inverted = ~word;
            if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {  // no 0xFF among them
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

// The AC part of encodeBlock, stopping at the last non-zero coefficient.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::packACCodes(const std::int16_t* block,
                                                                     const HuffCodeTblEntry* codes, int lastNonZero,
                                                                     zorvcBitPacker& packer)
{
    int run = 0;
    for (int k = 1; k <= lastNonZero; ++k) {
        if (block[ZigZagMap[k]] == 0) {
            ++run;
            continue;
        }
        const int value = codableACValue(block[ZigZagMap[k]]);
        while (run > 15) {
            packCodeWord(packer, codes[15]);
            run -= 16;
        }
        const int category = sizeCategoryOfNonZero(value);
        packCodeWord(packer, codes[16 * category + run] | valueBits(value, category));
        run = 0;
    }
    // Trailing zeros, however many, are one end-of-block code.
    if (lastNonZero < 63)
        packCodeWord(packer, codes[0]);
}
