// A decoding tree flattened into a table indexed by the next scan bits.
#pragma once

#include <cstdint>

#include "scan/zorvcHuffmanTree.h"

// A decoding tree flattened into a table indexed by the next few bits of
// the scan (its lookahead, up to maxLookaheadBits): one lookup gives the symbol and the length of a code
// that fits in the lookahead and, when its additional bits fit in it too,
// the coefficient value they give. Codes that are longer, and bit patterns
// that lead into the tree's ground node (invalid codewords), have no entry;
// the decoder takes those through the tree itself, which is where every
// error is told apart exactly.
class zorvcHuffmanLookupTable {
public:
    static constexpr int maxLookaheadBits = 12;

    // An entry: bits 0-7 the symbol, bits 8-12 the code length (1 to the
    // lookahead), bit 13 set when the additional bits fit in the lookahead
    // too; then bits 14-18 hold the bits the code and its additional bits
    // take together, and bits 20-31 the value of the additional bits (as a
    // signed 12-bit number, which holds every value of size up to 11; 0 for
    // a symbol of size 0). 0 means "no code within the lookahead".
    using Entry = std::uint32_t;

    zorvcHuffmanLookupTable();

    // Rebuilds the table from a configured tree (one that has its ground
    // node). A short lookahead keeps the part of the table in use small,
    // which suits tables whose common codes are short.
    void buildFromTree(zorvcHuffmanTree::Node* root, int lookahead = maxLookaheadBits);

    int lookaheadBits() const { return lookahead; }
    // bits: the next lookaheadBits() scan bits, the first one most significant.
    Entry lookup(unsigned int bits) const { return entries[bits]; }
    // bits: the next 64 scan bits, the first one most significant.
    Entry lookupLeftAligned(std::uint64_t bits) const { return entries[bits >> (64 - lookahead)]; }

    static int codeLength(Entry entry) { return static_cast<int>(entry >> 8 & 0x1F); }
    static int symbol(Entry entry) { return static_cast<int>(entry & 0xFF); }
    static bool hasValue(Entry entry) { return (entry & valueFlag) != 0; }
    // Only for entries that have their value: the value, and the bits the
    // code and its additional bits take, so that a decoder can take the
    // whole symbol in one step.
    static int value(Entry entry) { return static_cast<std::int32_t>(entry) >> valueShift; }
    static int bitsTaken(Entry entry) { return static_cast<int>(entry >> bitsTakenShift & 0x1F); }

private:
    static constexpr Entry valueFlag = 1u << 13;
    static constexpr int bitsTakenShift = 14;
    static constexpr int valueShift = 20;

    Entry walk(zorvcHuffmanTree::Node* root, unsigned int bits) const;

    int lookahead;
    Entry entries[1u << maxLookaheadBits];
};
