// The binary Huffman decoding tree with its self-looping ground node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Binary decoding tree for one canonical Huffman table (DHT layout: sixteen
// code-length counts, then the symbols). The nodes are one array, children
// given by index, so that a tree can be written out as constant data and
// used from there (the standard tables' trees are made by the build). Once
// configured, every path that no codeword uses ends in the ground node,
// whose two children are itself. A walker therefore steps one bit at a time
// without testing for a missing child and detects an invalid codeword when
// a step leads from a node to that same node.
class zorvcHuffmanTree {
public:
    using Index = std::uint16_t;
    struct Node {
        Index child0;         // next bit 0
        Index child1;         // next bit 1
        bool isLeaf;          // a complete codeword
        unsigned char value;  // the symbol of a leaf
    };
    static constexpr Index rootIndex = 0;
    static constexpr Index groundIndex = 1;

    // An empty tree: every code is invalid.
    zorvcHuffmanTree();
    // A tree whose nodes live elsewhere for as long as it does, such as
    // the ones the build writes.
    constexpr zorvcHuffmanTree(const Node* nodes, std::size_t count) : own(), nodes(nodes), count(count) {}

    zorvcHuffmanTree(const zorvcHuffmanTree&) = delete;
    zorvcHuffmanTree& operator=(const zorvcHuffmanTree&) = delete;

    const Node* getRoot() const { return nodes + rootIndex; }
    const Node* next(const Node* node, bool bit) const { return nodes + (bit ? node->child1 : node->child0); }
    const Node* nodeArray() const { return nodes; }
    std::size_t nodeCount() const { return count; }

    // Discards the current tree and builds one from the table; lengthCount
    // is the number of counts at the start of the table (always 16).
    // Returns true on failure (over-subscribed table or no memory); the tree
    // is then empty.
    bool configureFromTable(const unsigned char* table, int lengthCount);

    int countLeaves() const;

private:
    void makeEmpty();

    std::unique_ptr<Node[]> own;  // the nodes of a tree built here
    const Node* nodes;
    std::size_t count;
};
