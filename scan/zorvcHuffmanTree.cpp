// Building the Huffman decoding tree from a table's counts and symbols.
#include "scan/zorvcHuffmanTree.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

namespace {

using Node = zorvcHuffmanTree::Node;
using Index = zorvcHuffmanTree::Index;

// A child not yet given while the tree grows.
constexpr Index none = 0xFFFF;

// The path of the code's bits, first bit first, with the nodes it lacks.
// False when the path runs into a leaf or onto a taken place.
bool addLeaf(std::vector<Node>& nodes, int length, unsigned int code, unsigned char symbol)
{
    std::size_t at = zorvcHuffmanTree::rootIndex;
    for (int bit = length - 1; bit >= 0; --bit) {
        const bool one = (code >> bit & 1u) != 0;
        const Index child = one ? nodes[at].child1 : nodes[at].child0;
        if (child != none && (bit == 0 || nodes[child].isLeaf))
            return false;
        if (child != none) {
            at = child;
            continue;
        }
        if (nodes.size() >= none)
            return false;
        const Index added = static_cast<Index>(nodes.size());
        nodes.push_back(Node{none, none, bit == 0, bit == 0 ? symbol : static_cast<unsigned char>(0)});
        (one ? nodes[at].child1 : nodes[at].child0) = added;
        at = added;
    }
    return true;
}

}  // namespace

zorvcHuffmanTree::zorvcHuffmanTree() : own(), nodes(nullptr), count(0)
{
    makeEmpty();
}

// Symbols come in order of non-decreasing length, so each takes the next
// canonical code (ITU-T T.81 (09/92) C.2): the one after the last, shifted
// on by the lengths between them. A code that no longer fits its length
// means the table asks for more codes than there are.
bool zorvcHuffmanTree::configureFromTable(const unsigned char* table, int lengthCount)
{
    std::vector<Node> built;
    bool failed = false;
    try {
        built.push_back(Node{none, none, false, 0});
        built.push_back(Node{groundIndex, groundIndex, false, 0});
        const unsigned char* symbol = table + 16;
        unsigned int code = 0;
        for (int length = 1; length <= lengthCount && !failed; ++length, code <<= 1)
            for (int n = 0; n < table[length - 1] && !failed; ++n, ++code)
                failed = (code >> length) != 0 || !addLeaf(built, length, code, *symbol++);
        if (!failed) {
            std::unique_ptr<Node[]> array(new Node[built.size()]);
            for (Node& node : built) {
                node.child0 = node.child0 == none ? groundIndex : node.child0;
                node.child1 = node.child1 == none ? groundIndex : node.child1;
            }
            std::copy(built.begin(), built.end(), array.get());
            own = std::move(array);
            nodes = own.get();
            count = built.size();
        }
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) {
        makeEmpty();
        std::fputs("\n\nzorvcHuffmanTree::configureFromTable: WHY CLEAR!\n\n", stderr);
    }
    return failed;
}

int zorvcHuffmanTree::countLeaves() const
{
    return static_cast<int>(std::count_if(nodes, nodes + count, [](const Node& node) { return node.isLeaf; }));
}

// The root and the ground node, every path grounded: two constant nodes,
// so that an empty tree needs no memory.
void zorvcHuffmanTree::makeEmpty()
{
    static constexpr Node empty[2] = {{groundIndex, groundIndex, false, 0}, {groundIndex, groundIndex, false, 0}};
    own.reset();
    nodes = empty;
    count = 2;
}
