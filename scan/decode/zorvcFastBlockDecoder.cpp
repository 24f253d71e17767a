// Block decoding several bits per step, from lookup tables.
#include "scan/decode/zorvcFastBlockDecoder.h"

#include <cstring>

#include "scan/coding/zorvcBaselineCoding.h"
#include "scan/coding/zorvcStandardHuffmanTables.h"
#include "scan/coding/zorvcZigZagOrder.h"

namespace {

using Coding = zorvcBaselineCoding;
using Position = zorvcScanWindow::Position;

// Natural index per zigzag position, padded past the block's end (as
// stb_image pads its table).
constexpr const std::uint8_t (&paddedZigZag)[zorvcZigZagOrder::paddedEntries] = zorvcZigZagOrder::padded.entries;

inline bool unlikely(bool condition) { return __builtin_expect(condition, 0); }
inline bool likely(bool condition) { return __builtin_expect(condition, 1); }

// Copied over the scratch block to clear it: a fixed-size copy becomes a few
// vector moves, where compilers may make a memset a string instruction.
alignas(64) constexpr std::int16_t zeroBlock[64] = {};

// The length of the code at the start of `bits` and its symbol, from the
// entry for its first bits or from the second level; 0 for bits that are no
// codeword, which the bit-serial walk is to tell where.
int codeAt(const zorvcHuffmanLookupTable& table, zorvcHuffmanLookupTable::Entry entry, std::uint64_t bits,
           int& symbol)
{
    using Lookup = zorvcHuffmanLookupTable;
    if (Lookup::beginsLongerCodes(entry)) {
        const Lookup::LongerCode code = table.lookupLonger(entry, bits);
        symbol = code.symbol;
        return code.length;
    }
    symbol = Lookup::symbol(entry);
    return Lookup::codeLength(entry);
}

// The value of the `size` additional bits after a code of `codeLength` bits
// at the start of `bits` (0 for size 0).
inline int valueAfterCode(std::uint64_t bits, int codeLength, int size)
{
    return size == 0 ? 0 : Coding::extend(static_cast<unsigned int>((bits << codeLength) >> (64 - size)), size);
}

// How a block ends when the reference reader could not take a symbol: the
// data ran out inside its code, or inside its additional bits.
zorvcBlockOutcome::Kind failureOf(zorvcReferenceSymbolReader::Outcome outcome, zorvcBlockOutcome::Kind inCode,
                                  zorvcBlockOutcome::Kind inBits)
{
    return outcome == zorvcReferenceSymbolReader::codeExhausted ? inCode : inBits;
}

constexpr int dcLookaheadBits = zorvcFastBlockDecoder::StandardLookupTables::dcLookaheadBits;
constexpr int acLookaheadBits = zorvcFastBlockDecoder::StandardLookupTables::acLookaheadBits;

}  // namespace

void zorvcFastBlockDecoder::loadStretchFromReader()
{
    // The next stretch, from the byte the reader stands in.
    const std::int64_t start = bit();
    const Position from = window.positionOf(start);
    window.load(from.byte, window.unstuffedBitOf(start) >> 3);
    seek(from.bit);
}

// The one place that chooses how a block is decoded. Nearly every tile lies
// well inside the safe bits, so that none of its blocks needs a check.
zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeTile(std::int16_t* blocks, const Tables& luminance,
                                                         const Tables& chrominance, std::int16_t* predictors,
                                                         bool allZero, BlockTrace* traces)
{
    using Layout = zorvcTileLayout;
    traces[0].startBit = window.unstuffedBitOf(bit());
    const Tables* tablesOfBlock[Layout::blocksPerTile];
    for (int b = 0; b < Layout::blocksPerTile; ++b)
        tablesOfBlock[b] = Layout::tablesOf[b] == Layout::luminanceTables ? &luminance : &chrominance;
    if (withinSafeBits(maxTileBits)) {
        for (int b = 0; b < Layout::blocksPerTile; ++b) {
            const zorvcBlockOutcome::Kind outcome =
                decodeBlockInside(blocks + Layout::blockOffset(b), *tablesOfBlock[b],
                                  predictors[Layout::componentOf[b]], allZero, traces[b]);
            if (unlikely(outcome != zorvcBlockOutcome::decoded))
                return outcome;
        }
        return zorvcBlockOutcome::decoded;
    }
    for (int b = 0; b < Layout::blocksPerTile; ++b) {
        const zorvcBlockOutcome::Kind outcome =
            decodeBlockNearTheEnd(blocks + Layout::blockOffset(b), *tablesOfBlock[b],
                                  predictors[Layout::componentOf[b]], allZero, traces[b]);
        if (outcome != zorvcBlockOutcome::decoded)
            return outcome;
    }
    return zorvcBlockOutcome::decoded;
}

// A block that cannot reach past the safe bits: without checks, and with
// every symbol checked from the same bit where the fast path met bits that
// are no codeword (which the bit-serial reader then reports).
inline zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockInside(std::int16_t* block, const Tables& tables,
                                                                        std::int16_t& predictor, bool allZero,
                                                                        BlockTrace& trace)
{
    const zorvcBlockOutcome::Kind outcome = decodeBlockFast(block, tables, predictor, allZero, trace);
    if (likely(outcome == zorvcBlockOutcome::decoded) || outcome != zorvcBlockOutcome::leftToCarefulPath)
        return outcome;
    return decodeBlockCarefully(block, tables, predictor, allZero, trace);
}

// A block that starts within its worst case of the end of the safe bits:
// the next stretch first, where there is one. Most such blocks still end
// within them, so the block is then tried without checks into a block of
// its own: the copy is padded far enough for that, every bit it takes
// decides what it decodes, and a block that ends within the safe bits
// therefore took only safe bits and decoded as the careful path would
// decode it. Any other outcome is thrown away, and the block is decoded
// carefully from the saved reader.
zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockNearTheEnd(std::int16_t* block, const Tables& tables,
                                                                     std::int16_t& predictor, bool allZero,
                                                                     BlockTrace& trace)
{
    if (!withinSafeBits(maxBlockBits) && !window.isLast())
        loadStretchFromReader();
    if (withinSafeBits(maxBlockBits))
        return decodeBlockInside(block, tables, predictor, allZero, trace);
    if (withinSafeBits(0)) {
        const zorvcBitReader start = reader;
        const std::int16_t startPredictor = predictor;
        alignas(64) std::int16_t tried[64];
        std::memcpy(tried, zeroBlock, sizeof tried);
        const zorvcBlockOutcome::Kind outcome = decodeBlockFast(tried, tables, predictor, true, trace);
        if (outcome == zorvcBlockOutcome::decoded && withinSafeBits(0)) {
            std::memcpy(block, tried, sizeof tried);
            return outcome;
        }
        reader = start;
        predictor = startPredictor;
    }
    return decodeBlockCarefully(block, tables, predictor, allZero, trace);
}

// The fast path: codes and values that fit the lookahead straight from the
// tables, longer ones from the loaded bits, with no check on where the
// block ends. The reader's state is kept in locals, so that it stays in
// registers, and the member is written only once the block is done; bits
// that are no codeword leave reader, predictor and block as they were.
inline zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockFast(std::int16_t* block, const Tables& tables,
                                                                      std::int16_t& predictor, bool allZero,
                                                                      BlockTrace& trace)
{
    using Outcome = zorvcBlockOutcome;
    using Lookup = zorvcHuffmanLookupTable;
    std::int16_t* const out = outputFor(block, allZero);
    zorvcBitReader in = reader;

    if (in.loaded() < dcLookaheadBits)
        in.refill();
    Lookup::Entry entry = tables.dcTable->lookupFirstBits<dcLookaheadBits>(in.peek());
    int value;
    int symbol = 0;
    if (Lookup::hasValue(entry)) {
        // The bits taken are the low bits of the entry: a plain shift on x86.
        in.drop(Lookup::bitsTaken(entry));
        value = Lookup::value(entry);
    } else if (!takeLongSymbol(*tables.dcTable, entry, in, symbol, value)) {
        return leaveToCarefulPath(out, predictor, 0);
    }
    // Noted in memory, not kept in a register through the block: the
    // predictor goes back by it should the careful path take the block.
    dcDifference = value;
    predictor = Coding::wrap16(value + predictor);
    out[0] = predictor;
    trace.afterDCBit = window.unstuffedBitOf(window.bitOf(in));

    const Lookup& acTable = *tables.acTable;
    // The next zigzag position; a pointer-sized index for the stores.
    std::ptrdiff_t next = 1;
    for (;;) {
        // The common case in a loop of its own, kept straight: one or two
        // coefficients whose codes and values come from one entry and land
        // before the block's last position, and often the block's end.
        using Pairs = zorvcCoefficientPairTable;
        const Pairs& pairs = *tables.acPairs;
        for (;;) {
            if (unlikely(in.loaded() < acLookaheadBits))
                in.refill();
            entry = pairs.lookupFirstBits(in.peek());
            if (unlikely(!Pairs::isCoefficients(entry)))
                break;  // the single-code table's own entry
            const std::ptrdiff_t first = next + Pairs::run(entry);
            const std::ptrdiff_t second = first + Pairs::secondAfterFirst(entry);
            // The last position, or a run past it: one test for both;
            // the code is then taken on its own.
            if (unlikely(second >= 63)) {
                entry = acTable.lookupFirstBits<acLookaheadBits>(in.peek());
                break;
            }
            in.drop(Pairs::bitsTaken(entry));
            // One coefficient is stored twice at the same place.
            out[paddedZigZag[first]] = static_cast<std::int16_t>(Pairs::firstValue(entry));
            out[paddedZigZag[second]] = static_cast<std::int16_t>(Pairs::secondValue(entry));
            next = second + 1;
            if (Pairs::endsBlock(entry))
                goto decoded;  // the rest stays zero
        }
        if (Lookup::hasValueOfNonZeroSymbol(entry)) {
            in.drop(Lookup::bitsTaken(entry));
            symbol = Lookup::symbol(entry);
            value = Lookup::value(entry);
        } else if (Lookup::hasValue(entry)) {
            // End of block: the rest stays zero.
            in.drop(Lookup::bitsTaken(entry));
            break;
        } else if (!takeLongSymbol(acTable, entry, in, symbol, value)) {
            return leaveToCarefulPath(out, predictor, dcDifference);
        }
        if (symbol == 0x00)
            break;  // end of block: the rest stays zero
        const int run = symbol >> 4;
        if (!runFits(run, next)) {
            reader = in;
            return failBlock(block, out, next, Outcome::tooManyCoefficients);
        }
        next += run;
        out[paddedZigZag[next]] = Coding::wrap16(value);
        if (++next == 64)
            break;
    }
decoded:
    reader = in;
    return finishBlock(block, out, next, trace);
}

// The careful path: every symbol through takeSymbolCarefully, which leaves
// whatever may reach past the safe bits to the bit-serial reader.
zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockCarefully(std::int16_t* block, const Tables& tables,
                                                                    std::int16_t& predictor, bool allZero,
                                                                    BlockTrace& trace)
{
    using Outcome = zorvcBlockOutcome;
    std::int16_t* const out = outputFor(block, allZero);
    DecodedSymbol taken = takeSymbolCarefully(*tables.dcTable, tables.dcTree);
    if (taken.outcome != zorvcReferenceSymbolReader::symbolTaken)
        return failBlock(block, out, 0, failureOf(taken.outcome, Outcome::dcCodeExhausted, Outcome::dcBitsExhausted));
    predictor = Coding::wrap16(taken.value + predictor);
    out[0] = predictor;
    trace.afterDCBit = window.unstuffedBitOf(bit());
    std::ptrdiff_t next = 1;
    for (;;) {
        taken = takeSymbolCarefully(*tables.acTable, tables.acTree);
        if (taken.outcome != zorvcReferenceSymbolReader::symbolTaken)
            return failBlock(block, out, next,
                             failureOf(taken.outcome, Outcome::acCodeExhausted, Outcome::acBitsExhausted));
        if (taken.symbol == 0x00)
            break;  // end of block: the rest stays zero
        const int run = taken.symbol >> 4;
        if (!runFits(run, next))
            return failBlock(block, out, next, Outcome::tooManyCoefficients);
        next += run;
        out[paddedZigZag[next]] = Coding::wrap16(taken.value);
        if (++next == 64)
            break;
    }
    return finishBlock(block, out, next, trace);
}

// A block known to be zero is decoded in place; any other into the zeroed
// scratch block, which is copied over it once it is whole, so that a
// failure leaves the block as the bit-serial decoder leaves it.
inline std::int16_t* zorvcFastBlockDecoder::outputFor(std::int16_t* block, bool allZero)
{
    return allZero ? block : scratch;
}

// What the fast path wrote goes: the block was zero where it was decoded
// in place, and the scratch block is always zero between blocks; the
// predictor goes back by the DC difference taken (none before the DC code).
inline zorvcBlockOutcome::Kind zorvcFastBlockDecoder::leaveToCarefulPath(std::int16_t* out, std::int16_t& predictor,
                                                                         int difference)
{
    std::memcpy(out, zeroBlock, sizeof scratch);
    predictor = Coding::wrap16(predictor - difference);
    return zorvcBlockOutcome::leftToCarefulPath;
}

// A failure at zigzag position k: the positions before it new, the rest as
// they were.
inline zorvcBlockOutcome::Kind zorvcFastBlockDecoder::failBlock(std::int16_t* block, std::int16_t* out,
                                                                std::ptrdiff_t k, zorvcBlockOutcome::Kind failure)
{
    if (out != block) {
        for (std::ptrdiff_t n = 0; n < k; ++n)
            block[paddedZigZag[n]] = out[paddedZigZag[n]];
        std::memcpy(scratch, zeroBlock, sizeof scratch);
    }
    return failure;
}

// A decoded block whose zigzag positions from `next` on stay zero, with the
// reader after it: its trace, and the block in place.
inline zorvcBlockOutcome::Kind zorvcFastBlockDecoder::finishBlock(std::int16_t* block, std::int16_t* out,
                                                                  std::ptrdiff_t next, BlockTrace& trace)
{
    trace.endBit = window.unstuffedBitOf(bit());
    // Every value stored is non-zero but those of ZRL codes, so the last
    // non-zero coefficient is the last one stored unless ZRL codes came last.
    int lastNonZero = static_cast<int>(next) - 1;
    trace.canonical = true;
    if (lastNonZero > 0 && out[paddedZigZag[lastNonZero]] == 0) {
        trace.canonical = false;
        while (lastNonZero > 0 && out[paddedZigZag[lastNonZero]] == 0)
            --lastNonZero;
    }
    trace.lastNonZero = lastNonZero;
    if (out != block) {
        std::memcpy(block, scratch, sizeof scratch);
        std::memcpy(scratch, zeroBlock, sizeof scratch);
    }
    return zorvcBlockOutcome::decoded;
}

// A symbol whose code or additional bits reach beyond the table's
// lookahead, for the fast path: the code from the entry or the second
// level, the value from the loaded bits.
// False, with nothing taken, for bits that are no codeword.
inline bool zorvcFastBlockDecoder::takeLongSymbol(const zorvcHuffmanLookupTable& table,
                                                  zorvcHuffmanLookupTable::Entry entry, zorvcBitReader& in,
                                                  int& symbol, int& value)
{
    // The same first bits after a refill, so the same entry.
    if (in.loaded() < maxSymbolBits)
        in.refill();
    const int codeLength = codeAt(table, entry, in.peek(), symbol);
    if (codeLength == 0)
        return false;
    value = valueAfterCode(in.peek(), codeLength, symbol & 0x0F);
    in.drop(codeLength + (symbol & 0x0F));
    return true;
}

// The next code and its additional bits from the members' reader state:
// from the table on the loaded bits, as long as they
// end within the safe bits of the stretch. Anything else, an invalid
// codeword included, goes to the bit-serial reader from the same bit.
zorvcFastBlockDecoder::DecodedSymbol zorvcFastBlockDecoder::takeSymbolCarefully(const zorvcHuffmanLookupTable& table,
                                                                                const zorvcHuffmanTree* tree)
{
    using Lookup = zorvcHuffmanLookupTable;
    if (reader.loaded() < maxSymbolBits)
        reader.refill();
    const Lookup::Entry entry = table.lookupLeftAligned(reader.peek());
    int symbol = 0;
    const int codeLength = codeAt(table, entry, reader.peek(), symbol);
    if (codeLength == 0)
        return takeSymbolBitSerial(tree);
    const int size = symbol & 0x0F;
    const int taken = codeLength + size;
    if (bit() + taken > window.safeBits())
        return takeSymbolBitSerial(tree);
    const int value = Lookup::hasValue(entry) ? Lookup::value(entry) : valueAfterCode(reader.peek(), codeLength, size);
    reader.drop(taken);
    return DecodedSymbol{symbol, value, zorvcReferenceSymbolReader::symbolTaken};
}

// From the reader's bit on, through the reference reader, on the scan data
// itself; the reader then stands where that one stopped.
zorvcFastBlockDecoder::DecodedSymbol zorvcFastBlockDecoder::takeSymbolBitSerial(const zorvcHuffmanTree* tree)
{
    const std::int64_t from = bit();
    Position to = window.positionOf(from);
    DecodedSymbol taken{0, 0, zorvcReferenceSymbolReader::symbolTaken};
    taken.outcome = reference.takeSymbolBitSerial(to, tree, taken.symbol, taken.value);
    std::int64_t unstuffedByte = 0;
    std::int64_t landed = window.bitAt(from, to, unstuffedByte);
    if (landed < 0) {
        window.load(to.byte, unstuffedByte);
        landed = to.bit;
    }
    seek(landed);
    return taken;
}
