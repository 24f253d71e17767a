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

zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeTile(std::int16_t* blocks, const Tables& luminance,
                                                         const Tables& chrominance, std::int16_t* predictors,
                                                         bool allZero, BlockTrace* traces)
{
    using Outcome = zorvcBlockOutcome;
    traces[0].startBit = window.unstuffedBitOf(bit());
    const Tables* const tablesOfBlock[6] = {&luminance, &luminance, &luminance, &luminance, &chrominance, &chrominance};
    static constexpr int componentOfBlock[6] = {0, 0, 0, 0, 1, 2};
    // Nearly every tile lies well inside the safe bits, so that none of its
    // blocks needs the check.
    if (bit() + 6 * maxBlockBits <= window.safeBits()) {
        for (int b = 0; b < 6; ++b) {
            const Outcome::Kind outcome = decodeBlockFrom<false>(blocks + 64 * b, *tablesOfBlock[b],
                                                                 predictors[componentOfBlock[b]], allZero, traces[b]);
            if (outcome != Outcome::decoded)
                return outcome;
        }
        return Outcome::decoded;
    }
    for (int b = 0; b < 6; ++b) {
        const Outcome::Kind outcome =
            decodeBlock(blocks + 64 * b, *tablesOfBlock[b], predictors[componentOfBlock[b]], allZero, traces[b]);
        if (outcome != Outcome::decoded)
            return outcome;
    }
    return Outcome::decoded;
}

// One block. Unchecked, the block cannot reach past the safe bits, so codes
// and values that fit the lookahead are taken straight from the table and
// only the rest goes through takeSymbolCarefully; checked, every symbol
// does. The reader's state is kept in locals, so that it stays in
// registers; the careful path works on the members.
template <bool Checked>
zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockFrom(std::int16_t* block, const Tables& tables,
                                                               std::int16_t& predictor, bool allZero,
                                                               BlockTrace& trace)
{
    using Outcome = zorvcBlockOutcome;
    using Lookup = zorvcHuffmanLookupTable;
    // A block known to be zero is decoded in place; any other into the
    // zeroed scratch block, which is copied over it once it is whole, so
    // that a failure leaves the block as the bit-serial decoder leaves it:
    // the zigzag positions before `k` new, the rest as they were.
    std::int16_t* const out = allZero ? block : scratch;
    int k = 0;
    auto fail = [&k, out, block, this](Outcome::Kind failure) {
        if (out != block) {
            for (int n = 0; n < k; ++n)
                block[paddedZigZag[n]] = out[paddedZigZag[n]];
            std::memcpy(scratch, zeroBlock, sizeof scratch);
        }
        return failure;
    };
    // The reader in locals; the careful path takes the member, so the local
    // is saved to it before and restored from it after, as plain copies.
    zorvcBitReader in = reader;

    if (in.loaded() < dcLookaheadBits)
        in.refill();
    Lookup::Entry entry = tables.dcTable->lookupFirstBits<dcLookaheadBits>(in.peek());
    int value;
    int symbol = 0;
    if (!Checked && Lookup::hasValue(entry)) {
        // The bits taken are the low bits of the entry: a plain shift on x86.
        in.drop(Lookup::bitsTaken(entry));
        value = Lookup::value(entry);
    } else if (!Checked && takeLongSymbol(*tables.dcTable, entry, in, symbol, value)) {
    } else {
        reader = in;
        const DecodedSymbol taken = takeSymbolCarefully(*tables.dcTable, tables.dcTree);
        in = reader;
        if (taken.outcome != zorvcReferenceSymbolReader::symbolTaken)
            return fail(failureOf(taken.outcome, Outcome::dcCodeExhausted, Outcome::dcBitsExhausted));
        value = taken.value;
    }
    predictor = Coding::wrap16(value + predictor);
    out[0] = predictor;
    k = 1;
    trace.afterDCBit = window.unstuffedBitOf(window.bitOf(in));

    const Lookup& acTable = *tables.acTable;
    // The next zigzag position; a pointer-sized index for the stores.
    std::ptrdiff_t next = 1;
    for (;;) {
        // The common case in a loop of its own, kept straight: one or two
        // coefficients whose codes and values come from one entry and land
        // before the block's last position, and often the block's end.
        if (!Checked) {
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
        } else {
            if (in.loaded() < acLookaheadBits)
                in.refill();
            entry = acTable.lookupFirstBits<acLookaheadBits>(in.peek());
        }
        if (!Checked && Lookup::hasValueOfNonZeroSymbol(entry)) {
            in.drop(Lookup::bitsTaken(entry));
            symbol = Lookup::symbol(entry);
            value = Lookup::value(entry);
        } else if (!Checked && Lookup::hasValue(entry)) {
            // End of block: the rest stays zero.
            in.drop(Lookup::bitsTaken(entry));
            break;
        } else if (!Checked && takeLongSymbol(acTable, entry, in, symbol, value)) {
        } else {
            reader = in;
            k = static_cast<int>(next);
            const DecodedSymbol taken = takeSymbolCarefully(acTable, tables.acTree);
            in = reader;
            if (taken.outcome != zorvcReferenceSymbolReader::symbolTaken)
                return fail(failureOf(taken.outcome, Outcome::acCodeExhausted, Outcome::acBitsExhausted));
            symbol = taken.symbol;
            value = taken.value;
        }
        if (symbol == 0x00)
            break;  // end of block: the rest stays zero
        // The run's value lands at next + run, which must be in the block;
        // the bit-serial decoder finds an overfilling run after its code.
        const int run = symbol >> 4;
        if (run > 63 - next) {
            reader = in;
            k = static_cast<int>(next);
            return fail(Outcome::tooManyCoefficients);
        }
        next += run;
        out[paddedZigZag[next]] = Coding::wrap16(value);
        if (++next == 64)
            break;
    }
decoded:
    k = static_cast<int>(next);
    reader = in;
    trace.endBit = window.unstuffedBitOf(bit());
    // Every value stored is non-zero but those of ZRL codes, so the last
    // non-zero coefficient is the last one stored unless ZRL codes came last.
    int lastNonZero = k - 1;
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
    return Outcome::decoded;
}

// A block that starts within its worst case of the end of the safe bits.
// Most such blocks still end within them, so the block is first decoded
// without checks into a block of its own: the copy is padded far enough for
// that, every bit it takes decides what it decodes, and a block that ends
// within the safe bits therefore took only safe bits and decoded as the
// checked decoder would decode it. Any other outcome (a block that ended
// past them, a failure, a symbol for the bit-serial reader) is thrown away,
// and the block is decoded with every symbol checked from the same bit.
zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockNearTheEnd(std::int16_t* block, const Tables& tables,
                                                                     std::int16_t& predictor, bool allZero,
                                                                     BlockTrace& trace)
{
    if (bit() <= window.safeBits()) {
        const zorvcBitReader start = reader;
        const std::int16_t startPredictor = predictor;
        const BlockTrace startTrace = trace;
        alignas(64) std::int16_t tried[64];
        std::memcpy(tried, zeroBlock, sizeof tried);
        trial = true;
        const zorvcBlockOutcome::Kind outcome = decodeBlockFrom<false>(tried, tables, predictor, true, trace);
        trial = false;
        if (outcome == zorvcBlockOutcome::decoded && bit() <= window.safeBits()) {
            std::memcpy(block, tried, sizeof tried);
            return outcome;
        }
        reader = start;
        predictor = startPredictor;
        trace = startTrace;
    }
    return decodeBlockFrom<true>(block, tables, predictor, allZero, trace);
}

// A symbol whose code or additional bits reach beyond the table's
// lookahead, from a block that cannot reach past the safe bits: the code
// from the entry or the second level, the value from the loaded bits.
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
                                                                                zorvcHuffmanTree* tree)
{
    using Lookup = zorvcHuffmanLookupTable;
    if (trial)
        return DecodedSymbol{0, 0, zorvcReferenceSymbolReader::codeExhausted};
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
zorvcFastBlockDecoder::DecodedSymbol zorvcFastBlockDecoder::takeSymbolBitSerial(zorvcHuffmanTree* tree)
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

template zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockFrom<false>(std::int16_t*, const Tables&,
                                                                              std::int16_t&, bool, BlockTrace&);
template zorvcBlockOutcome::Kind zorvcFastBlockDecoder::decodeBlockFrom<true>(std::int16_t*, const Tables&,
                                                                             std::int16_t&, bool, BlockTrace&);
