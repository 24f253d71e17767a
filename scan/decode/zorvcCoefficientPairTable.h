// An AC lookup table whose entries give up to two coefficients at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/decode/zorvcHuffmanLookupTable.h"

// The AC decoder's common case is a chain: look the next bits up, shift
// them off, look up again. Short codes with their additional bits often
// come two to a lookahead, so this table, indexed like an AC lookup table
// with the full lookahead, gives both coefficients of such a pair in one
// entry, and halves the chain for them.
//
// A coefficient entry (bit 7 set) holds one or two coefficients, each a
// code other than end of block, with its additional bits, all within the
// lookahead, and bit 6 set when the code of end of block follows them
// within it too (every block that does not reach its last position ends
// so): bits 0-5 the bits they take together, that code included (lowest,
// so that a decoder can shift by the entry itself), bits 8-11 the zero run
// before the first, bits 12-15 how many zigzag positions the second lies
// after the first (0 for an entry of one coefficient), bits 16-23 the
// second value and bits 24-31 the first, as signed 8-bit numbers (an entry
// of one coefficient holds its value twice). Every other entry is the
// single-code table's own (end of block, codes whose bits reach past the
// lookahead, the start of longer codes, no code), so that what the decoder
// does with them needs no second lookup; the single-code table keeps the
// second level they refer to. A coefficient whose value needs more than 8
// bits gets the single-code entry without its value, so the decoder takes
// its additional bits itself.
class zorvcCoefficientPairTable {
public:
    using Entry = zorvcHuffmanLookupTable::Entry;
    static constexpr int lookaheadBits = zorvcHuffmanLookupTable::maxLookaheadBits;

    static constexpr std::size_t entryCount = std::size_t{1} << lookaheadBits;

    zorvcCoefficientPairTable() = default;
    // A table given whole, as the build writes the standard ones.
    constexpr explicit zorvcCoefficientPairTable(const Entry (&given)[entryCount]) : entries{}
    {
        for (std::size_t bits = 0; bits < entryCount; ++bits)
            entries[bits] = given[bits];
    }

    // From a single-code AC table built with the full lookahead.
    void buildFrom(const zorvcHuffmanLookupTable& single);

    // bits: the next 64 scan bits, the first one most significant.
    Entry lookupFirstBits(std::uint64_t bits) const { return entries[bits >> (64 - lookaheadBits)]; }
    Entry lookup(unsigned int bits) const { return entries[bits]; }

    static bool isCoefficients(Entry entry) { return (entry & coefficientFlag) != 0; }
    // For a coefficient entry: the block ends after its coefficients.
    static bool endsBlock(Entry entry) { return (entry & endOfBlockFlag) != 0; }
    static int run(Entry entry) { return static_cast<int>(entry >> 8 & 0x0F); }
    static int secondAfterFirst(Entry entry) { return static_cast<int>(entry >> 12 & 0x0F); }
    static int firstValue(Entry entry) { return static_cast<std::int8_t>(entry >> 24); }
    static int secondValue(Entry entry) { return static_cast<std::int8_t>(entry >> 16); }
    static int bitsTaken(Entry entry) { return static_cast<int>(entry & 0x3F); }

private:
    static constexpr Entry endOfBlockFlag = 1u << 6;
    static constexpr Entry coefficientFlag = 1u << 7;

    Entry entries[entryCount] = {};
};
