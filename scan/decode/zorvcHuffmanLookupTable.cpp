// A decoding tree flattened into a table indexed by the next scan bits.
#include "scan/decode/zorvcHuffmanLookupTable.h"

#include <algorithm>
#include <vector>

namespace {

using Node = zorvcHuffmanTree::Node;
using LongerCode = zorvcHuffmanLookupTable::LongerCode;

// The second-level part for the codes that go on from `node`, one level
// below the lookahead: every pattern of the `restBits` bits after it,
// walked on.
void appendLongerCodes(std::vector<LongerCode>& longer, const zorvcHuffmanTree& tree, const Node* node,
                       int lookahead, int restBits)
{
    for (unsigned int rest = 0; rest < (1u << restBits); ++rest) {
        LongerCode code{0, 0};
        const Node* at = node;
        for (int length = 1; length <= restBits; ++length) {
            const Node* next = tree.next(at, (rest >> (restBits - length)) & 1u);
            if (next == at)
                break;
            if (next->isLeaf) {
                code = LongerCode{static_cast<std::uint8_t>(lookahead + length), next->value};
                break;
            }
            at = next;
        }
        longer.push_back(code);
    }
}

}  // namespace

zorvcHuffmanLookupTable::zorvcHuffmanLookupTable() : lookahead(maxLookaheadBits), entries{}, longer(nullptr) {}

void zorvcHuffmanLookupTable::buildFromTree(const zorvcHuffmanTree& tree, int lookaheadBits)
{
    lookahead = lookaheadBits < 1 ? 1 : lookaheadBits > maxLookaheadBits ? maxLookaheadBits : lookaheadBits;
    std::vector<LongerCode> codes;
    for (unsigned int bits = 0; bits < (1u << maxLookaheadBits); ++bits)
        entries[bits] = bits < (1u << lookahead) ? walk(tree, bits, codes) : 0;
    longerCount = codes.size();
    ownLonger.reset(new LongerCode[codes.empty() ? 1 : codes.size()]);
    std::copy(codes.begin(), codes.end(), ownLonger.get());
    longer = ownLonger.get();
}

// The walk the bit-serial decoder makes over these bits, stopped at the
// first leaf. A step onto the node itself is the ground node's loop: the
// bits are no codeword, and the table leaves the verdict to the tree walk.
zorvcHuffmanLookupTable::Entry zorvcHuffmanLookupTable::walk(const zorvcHuffmanTree& tree, unsigned int bits,
                                                             std::vector<LongerCode>& longerCodes)
{
    const int lookaheadBits = lookahead;
    const Node* node = tree.getRoot();
    for (int length = 1; length <= lookaheadBits; ++length) {
        const bool bit = (bits >> (lookaheadBits - length)) & 1u;
        const Node* next = tree.next(node, bit);
        if (next == node)
            return 0;
        if (!next->isLeaf) {
            node = next;
            // The ground node is the one that leads to itself: no codeword
            // goes on from it.
            if (length == lookaheadBits) {
                if (tree.next(node, false) == node)
                    return 0;
                const std::size_t part = longerCodes.size() >> (16 - lookaheadBits);
                appendLongerCodes(longerCodes, tree, node, lookaheadBits, 16 - lookaheadBits);
                return static_cast<Entry>(part + 1) << valueShift;
            }
            continue;
        }
        Entry entry = static_cast<Entry>(length) << codeLengthShift | static_cast<Entry>(next->value) << symbolShift;
        const int size = next->value & 0x0F;
        if (length + size <= lookaheadBits) {
            // EXTEND (T.81 F.2.2.1) of the additional bits that follow.
            int value = 0;
            if (size > 0) {
                const int raw = static_cast<int>(bits >> (lookaheadBits - length - size)) & ((1 << size) - 1);
                value = raw >= (1 << (size - 1)) ? raw : raw - ((1 << size) - 1);
            }
            entry |= valueFlag | static_cast<Entry>(length + size) |
                     (static_cast<Entry>(value) & 0xFFFu) << valueShift;
            if (next->value != 0x00)
                entry |= nonZeroSymbolFlag;
        }
        return entry;
    }
    return 0;
}
