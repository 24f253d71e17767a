// The binary Huffman decoding tree with its self-looping ground node.
#pragma once

// Binary decoding tree for one canonical Huffman table (DHT layout: sixteen
// code-length counts, then the symbols). Once configured, no child pointer is
// null: every path that no codeword uses ends in the ground node, whose two
// children point back to itself. A walker therefore steps one bit at a time
// without testing for null and detects an invalid codeword when a step leads
// from a node to that same node.
class zorvcHuffmanTree {
public:
    struct Node {
        Node* child0;         // next bit 0
        Node* child1;         // next bit 1
        bool isLeaf;          // a complete codeword
        unsigned char value;  // the symbol of a leaf
    };

    zorvcHuffmanTree();
    ~zorvcHuffmanTree();

    zorvcHuffmanTree(const zorvcHuffmanTree&) = delete;
    zorvcHuffmanTree& operator=(const zorvcHuffmanTree&) = delete;

    Node* getRoot() { return root; }

    // Discards the current tree and builds one from the table; lengthCount
    // is the number of counts at the start of the table (always 16).
    // Returns true on failure (over-subscribed table or no memory); the tree
    // is then empty.
    bool configureFromTable(const unsigned char* table, int lengthCount);

    int countLeaves();

protected:
    // The nodes below the root come from blocks of this many, freed together.
    static constexpr int nodesPerBlock = 128;
    struct NodeBlock {
        NodeBlock* next;
        Node nodes[nodesPerBlock];
    };

    int countLeaves(Node* node);
    bool addLeaf(int length, unsigned int code, unsigned char symbol);
    Node* newNode(bool isLeaf, unsigned char value);
    void groundUnusedPaths(Node* node);
    void clear();

    Node* root;    // owned; exists for the life of the tree
    Node* ground;  // owned; self-looping sink for unused paths
    NodeBlock* blocks = nullptr;  // owned; the newest first
    int nodesUsedInBlock = nodesPerBlock;
};
