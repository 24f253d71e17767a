// The converter: the coefficient store, the reference reader and encoder, and the frame's story.
#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/zorvcZeroedPages.h"
#include "common/zorvc_namespace.h"
#include "input/zorvcZovikDecoderBackEnd.h"
#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"
#include "scan/decode/zorvcStandardLookupTables.h"
#include "scan/decode/zorvcTileBitmap.h"

namespace {

using Coding = zorvcBaselineCoding;
using Layout = zorvcTileLayout;

// Callers may rely on control not coming back: code after a failed check needs no return value and
// no cleanup of half-written state. Use it where the process must end; a fault that spoils just
// one frame goes through failFrame instead.
[[noreturn]] void fatalConversionError(const char* line)
{
    zorvc::sendStatusMsg(line, nullptr);
    zorvc::fatalExit(zorvc::fatalExitStatus);
}

// Unlike fatalConversionError this goes straight to standard output, not through the status
// channel. walkCode calls it when a bit pattern leads to no symbol.
[[noreturn]] void fatalInvalidCodeword()
{
    std::puts(" !!! invalid codeword !!!");
    zorvc::fatalExit(zorvc::fatalExitStatus);
}

// Bit position of a scan bit mask within its byte: 0 for 0x80, 7 for 0x01.
int bitIndexOf(unsigned char mask)
{
    // The mask is widened to 32 bits, so 24 leading zeros are there before the byte begins. For
    // 0x20 the count is 26, giving 2. The count is undefined for a zero mask; readScanBit keeps
    // that rule by reloading 0x80 before it returns.
    return __builtin_clz(mask) - 24;
}

}  // namespace

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffCodeTblEntry zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::Huff_Y_UV[2 * huffBlockEntries];
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffmanBufferStateRecord zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::HuffmanBufferState;
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::firstcall = false;

// For sizes from 1 up, bases[size] is 2^(size-1), the smallest positive value with that many bits:
// size 3 gives 4, and size-3 values run from 4 to 7.
const int zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::bases[16] = {
    0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
};

// ---------------------------------------------------------------------------
// Set-up

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(zorvcZovikScanToJPEGConverterBackEnd* receiver)
    : zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(receiver, zorvcConverterOptions{})
{
}

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(
    zorvcZovikScanToJPEGConverterBackEnd* receiver, const zorvcConverterOptions& options)
    : encoderBuffer(nullptr),
      yDCTree(&zorvcStandardLookupTables::standard().yDCTree),
      yACTree(&zorvcStandardLookupTables::standard().yACTree),
      uvDCTree(&zorvcStandardLookupTables::standard().uvDCTree),
      uvACTree(&zorvcStandardLookupTables::standard().uvACTree),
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
      options(options),
      referenceReader(*this),
      fastDecoder(referenceReader, options.decoderStretchLimit),
      scanAssembler(Huff_Y_UV, ZigZagMap, options.encoderBufferBytes),
      untouchedTilesFrom(0)
{
    // One spare byte beyond the buffer proper, never written: bufferLimit
    // (start + size + 1) then stays a pointer into or one past the array.
    encoderBuffer = new unsigned char[encoderBufferSize() + 1];
    initHuffmanEncoderBufferState();
    calcFoldedHuffTables();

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

zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::~zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly()
{
    // The receiver goes first: it writes its epilogue and frame count while
    // the rest of the converter still stands.
    delete jpegBackEnd;
    jpegBackEnd = nullptr;
    zorvcZeroedPages::release(CoeffBuffer, coeffBufferBytes);
    CoeffBuffer = nullptr;
    delete[] encoderBuffer;
    encoderBuffer = nullptr;
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::setYQuantizationTable(unsigned char* table)
{
    // The table arrives in zigzag order and is kept in row order: table[2] lands in
    // quantTables[8]. sendQuantizationTable turns it back for the JPEG.
    for (int k = 0; k < 64; ++k)
        quantTables[ZigZagMap[k]] = table[k];
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::setUVQuantizationTable(unsigned char* table)
{
    // Chrominance takes the second 64 entries of the same array, which sendQuantizationTable
    // addresses as table 1.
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
    using Tables = zorvcStandardHuffmanTables;
    for (int k = 0; k < 2; ++k) {
        const unsigned char* dc = HuffTbl_Y_UV_DC + Tables::dcTableBytes * k;
        generateHuffTables1(dc, dc + Tables::countBytes, 0, Huff_Y_UV + huffBlockEntries * k + Coding::dcEntry(0));
        const unsigned char* ac = HuffTbl_Y_UV_AC + Tables::acTableBytes * k;
        generateHuffTables1(ac, ac + Tables::countBytes, 1, Huff_Y_UV + huffBlockEntries * k);
    }
}

// Canonical code assignment (ITU-T T.81 (09/92) Annex C); each entry gets the code shifted
// left by the symbol's number of additional bits, and the total length.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::generateHuffTables1(const unsigned char* counts, const unsigned char* values, int isACTable,
                              HuffCodeTblEntry* output)
{
    // For luminance DC, symbol 0 gets the two-bit code 00. The next free code, 1, doubles to 2, so
    // symbol 1 gets 010 at length 3. With one additional bit it is stored as 0100 with a total
    // length of 4, leaving the low bit free for the value.
    std::uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int n = 0; n < counts[length - 1]; ++n) {
            const unsigned char symbol = *values++;
            const int extraBits = symbol & 0x0F;
            // AC slots swap the two halves of the symbol, so that entries of one size lie together
            // by run: symbol 0x21, run 2 and size 1, goes to slot 18. DC symbols are their own
            // slot.
            const int slot = isACTable ? 16 * (symbol & 0x0F) + (symbol >> 4) : symbol;
            output[slot] = ((code << extraBits) & huffEntryCodeMask) |
                           (static_cast<std::uint32_t>(length + extraBits) << huffEntryLengthShift);
            ++code;
        }
        // Moving to the next length appends a zero bit to the next free code, even where the
        // current length has no symbols; skipping it there would break the code order.
        code <<= 1;
    }
}

// The state is class-wide: with several converters in one process (a
// server with one per camera) it points at whichever buffer was set last,
// so every frame's coding sets it to this converter's own buffer first.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::initHuffmanEncoderBufferState()
{
    HuffmanBufferState.bufferStart = encoderBuffer;
    HuffmanBufferState.bufferLimit = encoderBuffer + encoderBufferSize() + 1;
    HuffmanBufferState.writePos = encoderBuffer;
    HuffmanBufferState.bitAccu = 0;
    HuffmanBufferState.bitCount = 0;
}

// ---------------------------------------------------------------------------
// The frame's story: store, tiles, JPEG

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame)
{
    // Tested first because the error paths below report through backEnd without a check of their
    // own.
    if (backEnd == nullptr)
        return;
    // A failure has already been reported by failFrame, so there is nothing left to do but leave.
    // The same holds for decodeTiles below.
    if (!ensureCoeffBuffer(frame))
        return;
    scanBitMask = 0x80;
    scanBytePtr = frame->scanBytes;
    scanBytesLeft = frame->scanLength;
    // An empty scan counts as an error and sends no JPEG, but by now the store may already have
    // been replaced to fit this frame's size.
    if (scanBytePtr == nullptr || scanBytesLeft <= 0) {
        backEnd->errorEncountered();
        return;
    }
    // A failed frame sends no JPEG. Tiles decoded before the failure stay in the store and show in
    // the next frame that succeeds.
    if (!decodeTiles(frame))
        return;
    // Without a receiver the tiles are still decoded, so the store keeps up with the stream.
    if (jpegBackEnd != nullptr)
        emitFrame(frame);
}

// ---------------------------------------------------------------------------
// Tile decoding

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::failFrame(const char* statusLine)
{
    // The result is false in each case, so callers can report and leave with a single return
    // statement. A null line reports the error without a status message.
    if (statusLine != nullptr)
        zorvc::sendStatusMsg(statusLine, this);
    backEnd->errorEncountered();
    return false;
}

// Tile counts that cannot be stored (negative, or a byte size beyond size_t)
// give false.
static bool storeTileCount(int tilesX, int tilesY, std::size_t bytesPerTile, std::size_t& tiles)
{
    if (tilesX < 0 || tilesY < 0)
        return false;
    const std::size_t x = static_cast<std::size_t>(tilesX);
    const std::size_t y = static_cast<std::size_t>(tilesY);
    if (y != 0 && x > SIZE_MAX / bytesPerTile / y)
        return false;
    tiles = x * y;
    return true;
}

bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ensureCoeffBuffer(const Frame* frame)
{
    if (frame->tilesX != coeffBufferTilesX || frame->tilesY != coeffBufferTilesY) {
        zorvcZeroedPages::release(CoeffBuffer, coeffBufferBytes);
        CoeffBuffer = nullptr;
        coeffBufferBytes = 0;
        coeffBufferTilesX = 0;
        coeffBufferTilesY = 0;
        std::size_t tiles = 0;
        // Zeroed pages are left to the OS until they are touched, and the
        // zero blocks of tiles not yet received encode within every limit.
        // At least one tile, so that an empty picture still gets a store.
        if (storeTileCount(frame->tilesX, frame->tilesY, bytesPerTile, tiles)) {
            const std::size_t bytes = (tiles == 0 ? 1 : tiles) * bytesPerTile;
            CoeffBuffer = static_cast<std::int16_t*>(zorvcZeroedPages::allocate(bytes));
            coeffBufferBytes = CoeffBuffer != nullptr ? bytes : 0;
        }
        // A new store: no cached tile code belongs to it.
        scanAssembler.reset(CoeffBuffer != nullptr ? tiles : 0);
        untouchedTilesFrom = 0;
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

// The tile walk over the bitmap; each carried tile's six blocks through the
// decoder the options choose, the fast one noting where each block lies so
// that the assembler codes the tile now, while its bits are at hand.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::decodeTiles(const Frame* frame)
{
    const zorvcFastBlockDecoder::StandardLookupTables& lookup = zorvcFastBlockDecoder::standardLookupTables();
    const zorvcFastBlockDecoder::Tables luma{&lookup.yDC, yDCTree, &lookup.yAC, yACTree, &lookup.yACPairs};
    const zorvcFastBlockDecoder::Tables chroma{&lookup.uvDC, uvDCTree, &lookup.uvAC, uvACTree, &lookup.uvACPairs};
    std::int16_t predictors[Layout::components] = {0, 0, 0};
    const bool fast = options.fastDecoding();
    const std::size_t tiles = static_cast<std::size_t>(coeffBufferTilesX) * static_cast<std::size_t>(coeffBufferTilesY);
    constexpr std::size_t blocksPerTile = Layout::blocksPerTile;
    fastDecoder.beginScan(scanBytePtr, scanBytesLeft, tiles < SIZE_MAX / blocksPerTile ? blocksPerTile * tiles : SIZE_MAX);

    const bool coding = options.assemblesFromTileCodes() && scanAssembler.caches(tiles);
    scanAssembler.beginFrame(scanBytePtr, tiles);
    const zorvcTileBitmap bitmap(frame->tileBits, frame->tileBitsLength);
    std::size_t expected = 0;  // the tile after the last one carried
    for (std::size_t tile = bitmap.nextCarried(0, tiles), next = 0; tile < tiles; tile = next) {
        next = bitmap.nextCarried(tile + 1, tiles);
        // The store lines of a delta frame's next tile are far from this
        // one's and seldom cached: they are fetched while this tile decodes.
        // (Tiles in a row are streamed in by the processor itself.)
        if (next < tiles && next != tile + 1) {
            const char* const lines = reinterpret_cast<const char*>(CoeffBuffer + Layout::tileOffset(next));
            for (int line = 0; line < bytesPerTile; line += 64)
                __builtin_prefetch(lines + line, 1);
        }
        if (tile != expected)
            scanAssembler.tilesSkipped();
        expected = tile + 1;
        std::int16_t* block = CoeffBuffer + Layout::tileOffset(tile);
        // Before the first block: a frame that fails inside this tile leaves
        // it partly new, and the cached code must not be used for it.
        scanAssembler.forgetTile(tile);
        const bool untouched = tile >= untouchedTilesFrom;
        if (untouched)
            untouchedTilesFrom = tile + 1;
        // The DC values the camera's boundary codes of this tile are taken against.
        const std::int16_t scanPredecessor[Layout::components] = {predictors[0], predictors[1], predictors[2]};
        zorvcFastBlockDecoder::BlockTrace traces[Layout::blocksPerTile];
        const zorvcBlockOutcome::Kind outcome =
            fast ? fastDecoder.decodeTile(block, luma, chroma, predictors, untouched, traces)
                 : decodeTileBitSerial(block, predictors);
        if (outcome != zorvcBlockOutcome::decoded) {
            if (fast)
                setScanPosition(fastDecoder.position());
            return failFrame(zorvcBlockOutcome::statusLine(outcome));
        }
        if (coding)
            scanAssembler.tileDecoded(tile, CoeffBuffer, traces, scanPredecessor);
        else
            scanAssembler.tileUncoded();
        backEnd->videoTileReceived();
    }
    if (expected != tiles)
        scanAssembler.tilesSkipped();
    if (fast) {
        const zorvcScanWindow::Position end = fastDecoder.position();
        setScanPosition(end);
        scanAssembler.endFrame(end, fastDecoder.unstuffedScan());
    }
    return true;
}

zorvcBlockOutcome::Kind zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::decodeTileBitSerial(std::int16_t* blocks,
                                                                                                std::int16_t* predictors)
{
    const zorvcHuffmanTree* const dcTrees[2] = {yDCTree, uvDCTree};
    const zorvcHuffmanTree* const acTrees[2] = {yACTree, uvACTree};
    for (int b = 0; b < Layout::blocksPerTile; ++b) {
        const Layout::TableClass tables = Layout::tablesOf[b];
        const zorvcBlockOutcome::Kind outcome = decodeBlock(blocks + Layout::blockOffset(b), dcTrees[tables],
                                                            acTrees[tables], predictors[Layout::componentOf[b]]);
        if (outcome != zorvcBlockOutcome::decoded)
            return outcome;
    }
    return zorvcBlockOutcome::decoded;
}

zorvcBlockOutcome::Kind zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::decodeBlock(std::int16_t* block,
                                                                                        const zorvcHuffmanTree* dcTree,
                                                                                        const zorvcHuffmanTree* acTree,
                                                                                        std::int16_t& predictor)
{
    const zorvcHuffmanTree::Node* leaf = walkCode(dcTree);
    if (leaf == nullptr)
        return zorvcBlockOutcome::dcCodeExhausted;
    int difference = 0;
    const int dcSize = leaf->value & 0x0F;
    if (dcSize != 0) {
        const int* value = consumeAdditionalBits(dcSize);
        if (value == nullptr)
            return zorvcBlockOutcome::dcBitsExhausted;
        difference = *value;
    }
    predictor = Coding::wrap16(difference + predictor);
    block[0] = predictor;

    int k = 1;
    int remaining = 63;
    while (remaining > 0) {
        leaf = walkCode(acTree);
        if (leaf == nullptr)
            return zorvcBlockOutcome::acCodeExhausted;
        if (leaf->value == 0x00) {
            for (; k < 64; ++k)
                block[ZigZagMap[k]] = 0;
            return zorvcBlockOutcome::decoded;
        }
        const int run = leaf->value >> 4;
        const int size = leaf->value & 0x0F;
        int coefficient = 0;
        if (size != 0) {
            const int* value = consumeAdditionalBits(size);
            if (value == nullptr)
                return zorvcBlockOutcome::acBitsExhausted;
            coefficient = *value;
        }
        if (run + 1 > remaining)
            return zorvcBlockOutcome::tooManyCoefficients;
        for (int n = 0; n < run; ++n, ++k)
            block[ZigZagMap[k]] = 0;
        block[ZigZagMap[k]] = Coding::wrap16(coefficient);
        ++k;
        remaining -= run + 1;
    }
    return zorvcBlockOutcome::decoded;
}

zorvcReferenceSymbolReader::Outcome zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::ReferenceReader::takeSymbolBitSerial(
    zorvcScanWindow::Position& at, const zorvcHuffmanTree* tree, int& symbol, int& value)
{
    owner.setScanPosition(at);
    const Outcome outcome = owner.takeSymbolBitSerial(tree, symbol, value);
    at = owner.scanPosition();
    return outcome;
}

zorvcReferenceSymbolReader::Outcome
zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::takeSymbolBitSerial(const zorvcHuffmanTree* tree, int& symbol, int& value)
{
    const zorvcHuffmanTree::Node* leaf = walkCode(tree);
    if (leaf == nullptr)
        return zorvcReferenceSymbolReader::codeExhausted;
    symbol = leaf->value;
    value = 0;
    const int size = symbol & 0x0F;
    if (size != 0) {
        const int* bits = consumeAdditionalBits(size);
        if (bits == nullptr)
            return zorvcReferenceSymbolReader::additionalBitsExhausted;
        value = *bits;
    }
    return zorvcReferenceSymbolReader::symbolTaken;
}

zorvcScanWindow::Position zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::scanPosition() const
{
    return zorvcScanWindow::Position{scanBytePtr, bitIndexOf(scanBitMask)};
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::setScanPosition(zorvcScanWindow::Position at)
{
    // Must come before scanBytePtr changes, as the distance is taken from the old pointer. Both
    // pointers must lie in the same scan; a move backwards gives bytes back to the count.
    scanBytesLeft -= static_cast<int>(at.byte - scanBytePtr);
    scanBytePtr = at.byte;
    // Bit 3, for example, gives the mask 0x10; at.bit must be 0 to 7, or the mask would be zero
    // and no longer mark a bit.
    scanBitMask = static_cast<unsigned char>(0x80u >> at.bit);
}

// One tree step per bit. The ground node is the only node that leads to
// itself, so a step onto the current node means an invalid codeword.
const zorvcHuffmanTree::Node* zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::walkCode(const zorvcHuffmanTree* tree)
{
    const zorvcHuffmanTree::Node* node = tree->getRoot();
    for (;;) {
        if (scanBytesLeft == 0)
            return nullptr;
        const zorvcHuffmanTree::Node* next = tree->next(node, readScanBit());
        if (next == node)
            fatalInvalidCodeword();
        if (next->isLeaf)
            return next;
        node = next;
    }
}

// Never called with scanBytesLeft 0. A finished 0xFF must be followed by a
// stuffed 0x00 (T.81 B.1.1.5), which is skipped right away.
bool zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::readScanBit()
{
    const bool bit = (*scanBytePtr & scanBitMask) != 0;
    scanBitMask >>= 1;
    if (scanBitMask == 0) {
        const unsigned char finished = *scanBytePtr;
        ++scanBytePtr;
        --scanBytesLeft;
        // Skipping the stuffed byte at once means that reading never rests on it, so a position
        // taken at any time points at real scan bits or at the end.
        if (finished == 0xFF) {
            // A 0xFF as the very last byte ends the process even though its eight bits were read,
            // because the byte that must follow is absent.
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

// EXTEND of T.81 F.2.2.1, bit by bit: size bits, most significant first; a
// leading 0 bit marks a negative value.
int* zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::consumeAdditionalBits(int size)
{
    // The result points at a member that the next call overwrites, so callers copy it at once.
    // Null means that the data ran out. Size must be 1 to 15: 0 is left to the callers, and bases
    // ends at 15.
    if (scanBytesLeft == 0)
        return nullptr;
    const bool firstBit = readScanBit();
    if (size == 1) {
        additionalBitsValue = firstBit ? 1 : -1;
        return &additionalBitsValue;
    }
    int base = bases[size];
    // For size 3, the bits 101 give base 4 plus 1, so 5. The bits 010 give base 1 - 8 = -7 plus 2,
    // so -5.
    if (!firstBit)
        base = 1 - 2 * base;
    int accumulator = 0;
    for (int n = 1; n < size; ++n) {
        // Bits read up to here stay consumed, and additionalBitsValue keeps its previous value.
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

    initHuffmanEncoderBufferState();
    encodeEntropyCodedSegment();
    jpegBackEnd->receiveJPEGBytes(HuffmanBufferState.bufferStart,
                                  static_cast<int>(HuffmanBufferState.writePos - HuffmanBufferState.bufferStart));
    initHuffmanEncoderBufferState();

    jpegBackEnd->receiveJPEGBytes(eoi, 2);
    jpegBackEnd->endFrame();
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::sendQuantizationTable(int table)
{
    // The length 0x43 is 67: two length bytes, one table number and 64 values of one byte.
    unsigned char header[5] = {0xFF, 0xDB, 0x00, 0x43, static_cast<unsigned char>(table)};
    unsigned char values[64];
    for (int n = 0; n < 64; ++n)
        values[ZigZag_StoreMap[n]] = static_cast<unsigned char>(quantTables[64 * table + n] & 0xFF);
    jpegBackEnd->receiveJPEGBytes(header, 5);
    jpegBackEnd->receiveJPEGBytes(values, 64);
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::sendHuffmanTable(unsigned char classAndId, const unsigned char* table, int size)
{
    // Two length bytes and the class byte are counted, the two marker bytes are not: a table of 28
    // bytes gives 31.
    const int length = size + 3;
    unsigned char header[5] = {0xFF, 0xC4, static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length & 0xFF), classAndId};
    jpegBackEnd->receiveJPEGBytes(header, 5);
    // The receiver only reads the bytes; the interface just is not const.
    jpegBackEnd->receiveJPEGBytes(const_cast<unsigned char*>(table), size);
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::encodeEntropyCodedSegment()
{
    const std::size_t tiles = static_cast<std::size_t>(coeffBufferTilesX) * static_cast<std::size_t>(coeffBufferTilesY);
    // The assembler writes the buffer itself, from where a frame starts
    // (emitFrame has just set the encoder's state there).
    if (options.assemblesFromTileCodes()) {
        switch (scanAssembler.assemble(CoeffBuffer, tiles, encoderBuffer, HuffmanBufferState.writePos)) {
        case zorvcScanAssembler::scanWritten:
            return;
        case zorvcScanAssembler::bufferOverflows:
            // Where the plain encoder's group or final flush check would stop.
            fatalConversionError("Huffman Buffer Overflow!");
        case zorvcScanAssembler::needsPlainEncoder:
            break;
        }
    }
    // The plain encoder writes this converter's buffer: the assembler no
    // longer has its last scan there.
    scanAssembler.bufferOverwritten();
    encodeScan();
    flushFinalBits();
}

// One interleaved scan over every tile of the store; a tile is one MCU.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::encodeScan()
{
    std::int16_t predictors[Layout::components] = {0, 0, 0};
    const std::size_t tiles = static_cast<std::size_t>(coeffBufferTilesX) * static_cast<std::size_t>(coeffBufferTilesY);
    const std::int16_t* block = CoeffBuffer;
    const HuffCodeTblEntry* const luminance = Huff_Y_UV + huffBlockEntries * Layout::luminanceTables;
    const HuffCodeTblEntry* const chrominance = Huff_Y_UV + huffBlockEntries * Layout::chrominanceTables;
    // The luminance blocks, then one block of each chrominance component.
    static_assert(Layout::blocksPerTile == Layout::luminanceBlocks + 2, "Cb and Cr follow the luminance blocks");
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        for (int b = 0; b < Layout::luminanceBlocks; ++b, block += Layout::coefficientsPerBlock)
            encodeBlock(block, luminance, predictors[Layout::luminance]);
        for (int component = Layout::cb; component <= Layout::cr; ++component, block += Layout::coefficientsPerBlock)
            encodeBlock(block, chrominance, predictors[component]);
    }
}

void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::encodeBlock(const std::int16_t* block, const HuffCodeTblEntry* codes, std::int16_t& predictor)
{
    // Taken before the predictor moves on to this block's DC value, which the next block of the
    // same component is compared with.
    const int difference = Coding::dcDifference(block[0], predictor);
    predictor = block[0];
    // A difference the DC table has no code for ends the process, as no valid word could be looked
    // up for it.
    if (!Coding::dcDifferenceCodable(difference))
        fatalConversionError("Out of Range");
    emitCodeWord(Coding::dcCodeWord(codes, difference));
    // Every zigzag position looked at; a run of zeros at the end is one EOB.
    struct Sink {
        // Lets codeACs pass its finished words back to this encoder without knowing about the
        // shared buffer.
        zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly& encoder;
        void putCodeWord(HuffCodeTblEntry word) { encoder.emitCodeWord(word); }
    } sink{*this};
    Coding::codeACs(block, ZigZagMap, codes, 63, sink);
}

// Appends the word's bits below the pending ones; a full accumulator goes
// out as one group of four bytes and keeps only the bits that did not fit.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::emitCodeWord(HuffCodeTblEntry word)
{
    HuffmanBufferStateRecord& state = HuffmanBufferState;
    // Between calls the pending bits fill bitAccu from the top, the bits below are zero, and
    // bitCount is 0 to 31. A word needs at least one bit: length 0 on an empty accumulator would
    // ask for a shift by 32, which is undefined.
    const int length = static_cast<int>(word >> huffEntryLengthShift);
    const std::uint32_t code = word & huffEntryCodeMask;
    const int total = state.bitCount + length;
    if (total < 32) {
        state.bitAccu |= code << (32 - total);
        state.bitCount = total;
        return;
    }
    // With 30 bits pending, the 5-bit word 10110 gives total 35 and spill 3. The bits 10 complete
    // the group, and after the flush 110 stands at the top with bitCount 3.
    const int spill = total - 32;
    state.bitAccu |= code >> spill;
    flushBitGroup();
    // Without a spill the shift would be by 32, so that case is set to 0 directly.
    state.bitAccu = spill == 0 ? 0 : code << (32 - spill);
    state.bitCount = spill;
}

// Four bytes, each 0xFF followed by a stuffed 0x00 (T.81 B.1.1.5): at most 8
// bytes, so a group may start at offset 1,048,568 at most.
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::flushBitGroup()
{
    HuffmanBufferStateRecord& state = HuffmanBufferState;
    // Room is checked for the worst case before the first byte, even if no byte needs stuffing.
    // bufferLimit lies one past the usable end, so a difference of 9 leaves exactly eight bytes.
    if (state.bufferLimit - state.writePos <= 8)
        fatalConversionError("Huffman Buffer Overflow!");
    // Highest byte first, because the oldest bits stand at the top of the accumulator.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char byte = static_cast<unsigned char>(state.bitAccu >> shift);
        state.writePos = Coding::putStuffedByte(state.writePos, byte);
    }
}

// The pending bits, padded with 1 bits to a whole byte (T.81 F.1.2.3).
void zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::flushFinalBits()
{
    HuffmanBufferStateRecord& state = HuffmanBufferState;
    // This test comes before the one for pending bits, so a scan that ends within the last few
    // bytes is refused even if nothing is left to write.
    if (state.bufferLimit - state.writePos <= 8)
        fatalConversionError("Huffman Buffer Overflow!");
    if (state.bitCount == 0)
        return;
    // With the three bits 110 pending, the padded byte is 11011111, or 0xDF, and one byte goes
    // out; 11 pending bits take two. bitCount is 1 to 31 here, which keeps the shift defined.
    // Padding can produce a 0xFF, so these bytes are stuffed as well.
    const std::uint32_t padded = state.bitAccu | (0xFFFFFFFFu >> state.bitCount);
    const int bytes = (state.bitCount + 7) / 8;
    for (int n = 0; n < bytes; ++n) {
        const unsigned char byte = static_cast<unsigned char>(padded >> (24 - 8 * n));
        state.writePos = Coding::putStuffedByte(state.writePos, byte);
    }
    // Only the bits are cleared; writePos stays at the end of the scan because emitFrame still
    // needs it for the length.
    state.bitAccu = 0;
    state.bitCount = 0;
}
