// Block decoding several bits per step, from lookup tables.
#include "scan/decode/zorvcFastBlockDecoder.h"

#include <cstring>

#include "scan/encode/zorvcBaselineCoding.h"
#include "scan/zorvcFramewiseZovikScanDecoder.h"

namespace {

using Coding = zorvcBaselineCoding;
using Position = zorvcScanWindow::Position;

// The zigzag order of T.81 Figure A.6, natural index per zigzag position,
// with 16 more entries that all point at the last coefficient: a run check
// that is off by one then stores a wrong value, which the equivalence tests
// see, instead of writing outside the block (as stb_image pads its table).
constexpr int paddedZigZag[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,
};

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

// The DC codes of everyday differences have up to 9 bits, so a short table
// does for them, and keeps the part in use small; the AC tables take codes
// of up to 12 bits in.
constexpr int dcLookaheadBits = 9;
constexpr int acLookaheadBits = 12;

void buildStandardTable(zorvcHuffmanLookupTable& table, const unsigned char* dht, int lookahead)
{
    zorvcHuffmanTree tree;
    tree.configureFromTable(dht, 16);
    table.buildFromTree(tree.getRoot(), lookahead);
}

}  // namespace

const zorvcFastBlockDecoder::StandardLookupTables& zorvcFastBlockDecoder::standardLookupTables()
{
    static const StandardLookupTables tables = [] {
        StandardLookupTables built;
        buildStandardTable(built.yDC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_DC, dcLookaheadBits);
        buildStandardTable(built.yAC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_AC, acLookaheadBits);
        buildStandardTable(built.uvDC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_DC, dcLookaheadBits);
        buildStandardTable(built.uvAC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_AC, acLookaheadBits);
        return built;
    }();
    return tables;
}

zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlock(std::int16_t* block, const Tables& tables,
                                                           std::int16_t& predictor, bool allZero,
                                                           BlockTrace& trace)
{
    using Outcome = zorvcBlockOutcome;
    const zorvcHuffmanLookupTable& dcTable = *tables.dcTable;
    const zorvcHuffmanLookupTable& acTable = *tables.acTable;
    // The block is decoded in place over zeros, so runs of zeros cost
    // nothing. Its old coefficients are kept aside, as a failure leaves the
    // block as the bit-serial decoder leaves it: the zigzag positions before
    // `k` new, the rest as they were.
    static const std::int16_t zeros[64] = {};
    std::int16_t saved[64];
    const std::int16_t* old = zeros;
    if (!allZero) {
        std::memcpy(saved, block, sizeof saved);
        std::memcpy(block, zeros, sizeof saved);
        old = saved;
    }
    std::int16_t* const decoded = block;
    int k = 0;
    auto fail = [&k, old, block](Outcome::Kind failure) {
        for (int n = k; n < 64; ++n)
            block[paddedZigZag[n]] = old[paddedZigZag[n]];
        return failure;
    };
    DecodedSymbol taken = takeSymbol(dcTable, tables.dcTree);
    switch (taken.outcome) {
    case zorvcReferenceSymbolReader::codeExhausted:
        return fail(Outcome::dcCodeExhausted);
    case zorvcReferenceSymbolReader::additionalBitsExhausted:
        return fail(Outcome::dcBitsExhausted);
    case zorvcReferenceSymbolReader::symbolTaken:
        break;
    }
    predictor = Coding::wrap16(taken.value + predictor);
    decoded[0] = predictor;
    const Position afterDC = position();
    trace.afterDC = afterDC;
    trace.afterDCBit = window.unstuffedBitOf(afterDC, cursor.stuffedBytes);
    int lastNonZero = 0;

    bool zeroRunPending = false;  // a ZRL code that no value has followed yet
    k = 1;
    while (k < 64) {
        switch (takeACCodes(acTable, decoded, k, lastNonZero, zeroRunPending)) {
        case acNeedsTakeSymbol:
            break;
        case acEndOfBlock:
        case acBlockFull:
            k = 64;
            continue;
        case acTooManyCoefficients:
            return fail(Outcome::tooManyCoefficients);
        }
        taken = takeSymbol(acTable, tables.acTree);
        switch (taken.outcome) {
        case zorvcReferenceSymbolReader::codeExhausted:
            return fail(Outcome::acCodeExhausted);
        case zorvcReferenceSymbolReader::additionalBitsExhausted:
            return fail(Outcome::acBitsExhausted);
        case zorvcReferenceSymbolReader::symbolTaken:
            break;
        }
        if (taken.symbol == 0x00)
            break;  // end of block: the rest stays zero
        const int run = taken.symbol >> 4;
        if (run + 1 > 64 - k)
            return fail(Outcome::tooManyCoefficients);
        k += run;
        decoded[paddedZigZag[k]] = Coding::wrap16(taken.value);
        // Only 0xF0 has size 0 here; any other size gives a non-zero value.
        zeroRunPending = (taken.symbol & 0x0F) == 0;
        if (!zeroRunPending)
            lastNonZero = k;
        ++k;
    }
    trace.lastNonZero = lastNonZero;
    const Position end = position();
    trace.end = end;
    trace.endBit = window.unstuffedBitOf(end, cursor.stuffedBytes);
    trace.canonical = !zeroRunPending;
    return Outcome::decoded;
}

// The common case of the AC loop of decodeBlock, kept apart so that the
// reader's state stays in registers: codes that fit the table's lookahead
// together with their additional bits, from plain bytes. Those bits come
// before any check of the bit-serial reader could fire (see takeSymbol),
// and reloading as soon as fewer bits than the lookahead are left keeps
// every bit used within the loaded ones. Stops, the cursor on the next code
// and `k` on the next zigzag position, at the end of the block, at a run
// that overfills it (after its code, as the bit-serial decoder finds it),
// and before any code that takeSymbol must take: near an 0xFF or the end of
// the data, or with code or value bits beyond the lookahead.
inline zorvcFastBlockDecoder::ACStretchEnd zorvcFastBlockDecoder::takeACCodes(const zorvcHuffmanLookupTable& acTable,
                                                                              std::int16_t* decoded, int& k,
                                                                              int& lastNonZero, bool& zeroRunPending)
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
    const unsigned char* const plainEnd = window.plainEnd();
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
            bits = Coding::loadBigEndian64(byte) << (consumed & 7);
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
        decoded[paddedZigZag[position]] = Coding::wrap16(Lookup::value(entry));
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
inline zorvcFastBlockDecoder::DecodedSymbol zorvcFastBlockDecoder::takeSymbol(const zorvcHuffmanLookupTable& table,
                                                                              zorvcHuffmanTree* tree)
{
    Position& at = cursor.at;
    if (cursor.bitsLeft < maxSymbolBits) {
        at = position();
        // Nearly always the next 8 bytes are plain; near an 0xFF they are
        // gathered one by one.
        cursor.plain = window.plainAt(at.byte);
        std::uint64_t bytes = 0;
        if (cursor.plain)
            bytes = Coding::loadBigEndian64(at.byte);
        else if (!window.peekStuffedBytes(at.byte, bytes))
            return takeSymbolBitSerial(tree);
        cursor.bits = bytes << at.bit;
        cursor.bitsLeft = 64 - at.bit;
    }
    const std::uint64_t bits = cursor.bits;
    const zorvcHuffmanLookupTable::Entry entry = table.lookupLeftAligned(bits);
    int codeLength;
    int symbol = 0;
    int value;
    if (entry != 0) {
        codeLength = zorvcHuffmanLookupTable::codeLength(entry);
        symbol = zorvcHuffmanLookupTable::symbol(entry);
    } else {
        codeLength = walkCodeInBits(tree->getRoot(), bits, symbol);
        if (codeLength == 0)
            return takeSymbolBitSerial(tree);
    }
    const int size = symbol & 0x0F;
    if (zorvcHuffmanLookupTable::hasValue(entry))
        value = zorvcHuffmanLookupTable::value(entry);
    else
        value = size == 0 ? 0 : Coding::extend(static_cast<unsigned int>((bits << codeLength) >> (64 - size)), size);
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
        window.movedTo(at.byte);
    }
    return DecodedSymbol{symbol, value, zorvcReferenceSymbolReader::symbolTaken};
}

// From the cursor's position on, through the reference reader; the cursor
// then reloads.
zorvcFastBlockDecoder::DecodedSymbol zorvcFastBlockDecoder::takeSymbolBitSerial(zorvcHuffmanTree* tree)
{
    Position at = position();
    const unsigned char* const from = at.byte;
    DecodedSymbol taken{0, 0, zorvcReferenceSymbolReader::symbolTaken};
    taken.outcome = reference.takeSymbolBitSerial(at, tree, taken.symbol, taken.value);
    // Every 0xFF finished on the way had its stuffed 0x00 skipped.
    for (const unsigned char* byte = from; byte < at.byte; ++byte)
        cursor.stuffedBytes += *byte == 0xFF;
    cursor.at = at;
    cursor.bitsLeft = 0;
    cursor.plain = false;  // `at` is exact
    if (taken.outcome == zorvcReferenceSymbolReader::symbolTaken)
        window.movedTo(at.byte);
    return taken;
}
