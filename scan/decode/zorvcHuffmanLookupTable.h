// A decoding tree flattened into a table indexed by the next scan bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scan/zorvcHuffmanTree.h"

// A decoding tree flattened into a table indexed by the next few bits of
// the scan (its lookahead, up to maxLookaheadBits): one lookup gives the
// symbol and the length of a code that fits in the lookahead and, when its
// additional bits fit in it too, the coefficient value they give. The first
// bits of a longer code lead to a second level, indexed by the bits after
// them up to the longest code (16 bits). Bit patterns that lead into the
// tree's ground node (invalid codewords) have no entry; the decoder leaves
// those to the bit-serial reader, which tells every error apart exactly.
class zorvcHuffmanLookupTable {
public:
    static constexpr int maxLookaheadBits = 12;

    // An entry: bits 8-15 the symbol and bits 16-19 the code length (1 to
    // the lookahead). When the code's additional bits fit in the lookahead
    // too, bit 6 is set, bits 0-5 hold the bits code and additional bits
    // take together and bits 20-31 their value as a signed 12-bit number
    // (which holds every value of size up to 11; 0 for a symbol of size 0);
    // bit 7 is then set as well for a symbol other than 0x00. An entry with
    // code length 0 is the start of longer codes: bits 20-31 then number
    // its part of the second level, from 1. The bits taken
    // come lowest so that a decoder can shift its bit buffer by the entry
    // itself: x86 and AArch64 take a 64-bit shift count modulo 64. 0 means
    // "no code within the lookahead".
    using Entry = std::uint32_t;
    static constexpr std::size_t entryCount = std::size_t{1} << maxLookaheadBits;

    // A code longer than the lookahead: its length (up to 16) and symbol
    // from the second level; length 0 for bits that are no codeword.
    struct LongerCode {
        std::uint8_t length;
        std::uint8_t symbol;
    };

    zorvcHuffmanLookupTable();
    // A table given whole, as the build writes the standard ones: the
    // entries are copied, the second level (`longer`) only referred to.
    constexpr zorvcHuffmanLookupTable(int lookaheadBits, const Entry (&given)[entryCount], const LongerCode* longer)
        : lookahead(lookaheadBits), entries{}, longer(longer)
    {
        for (std::size_t bits = 0; bits < entryCount; ++bits)
            entries[bits] = given[bits];
    }

    // Rebuilds the table from a configured tree (one that has its ground
    // node). A short lookahead keeps the part of the table in use small,
    // which suits tables whose common codes are short.
    void buildFromTree(const zorvcHuffmanTree& tree, int lookahead = maxLookaheadBits);

    int lookaheadBits() const { return lookahead; }
    // bits: the next lookaheadBits() scan bits, the first one most significant.
    Entry lookup(unsigned int bits) const { return entries[bits]; }
    // bits: the next 64 scan bits, the first one most significant.
    Entry lookupLeftAligned(std::uint64_t bits) const { return entries[bits >> (64 - lookahead)]; }

    // The same for a table built with exactly `Lookahead` bits, where the
    // shift is a constant.
    template <int Lookahead>
    Entry lookupFirstBits(std::uint64_t bits) const
    {
        static_assert(Lookahead >= 1 && Lookahead <= maxLookaheadBits, "lookahead out of range");
        return entries[bits >> (64 - Lookahead)];
    }

    static bool beginsLongerCodes(Entry entry) { return entry != 0 && codeLength(entry) == 0; }
    // For an entry that begins longer codes; bits: the next 64 scan bits.
    LongerCode lookupLonger(Entry entry, std::uint64_t bits) const
    {
        const std::size_t part = (entry >> valueShift) - 1;
        const std::size_t rest = static_cast<std::size_t>(bits << lookahead >> (64 - (16 - lookahead)));
        return longer[(part << (16 - lookahead)) + rest];
    }

    static int codeLength(Entry entry) { return static_cast<int>(entry >> codeLengthShift & 0x0F); }
    static int symbol(Entry entry) { return static_cast<int>(entry >> symbolShift & 0xFF); }
    static int run(Entry entry) { return static_cast<int>(entry >> (symbolShift + 4) & 0x0F); }
    static bool hasValue(Entry entry) { return (entry & valueFlag) != 0; }
    // Has its value, and a symbol other than 0x00: in an AC table, a
    // coefficient (or a run of 16 zeros) rather than the end of the block.
    static bool hasValueOfNonZeroSymbol(Entry entry) { return (entry & nonZeroSymbolFlag) != 0; }
    // Only for entries that have their value: the value, and the bits the
    // code and its additional bits take, so that a decoder can take the
    // whole symbol in one step.
    static int value(Entry entry) { return static_cast<std::int32_t>(entry) >> valueShift; }
    static int bitsTaken(Entry entry) { return static_cast<int>(entry & 0x3F); }
    // The entry of a code within the lookahead with only its symbol and
    // length: a decoder then takes the additional bits itself.
    static Entry withoutValue(Entry entry) { return entry & (0xFFu << symbolShift | 0x0Fu << codeLengthShift); }

    // The second level, 2^(16 - lookahead) codes for each entry that begins
    // longer codes, in the order of their numbers.
    const LongerCode* longerCodes() const { return longer; }
    std::size_t longerCodeCount() const { return longerCount; }

private:
    static constexpr Entry valueFlag = 1u << 6;
    static constexpr Entry nonZeroSymbolFlag = 1u << 7;
    static constexpr int symbolShift = 8;
    static constexpr int codeLengthShift = 16;
    static constexpr int valueShift = 20;
    static_assert(maxLookaheadBits <= 15, "code lengths have 4 bits");

    Entry walk(const zorvcHuffmanTree& tree, unsigned int bits, std::vector<LongerCode>& longerCodes);

    int lookahead;
    Entry entries[entryCount];
    const LongerCode* longer;      // ownLonger's, or given
    std::size_t longerCount = 0;   // only for a table built here
    std::unique_ptr<LongerCode[]> ownLonger;
};
