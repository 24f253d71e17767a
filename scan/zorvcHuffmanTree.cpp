// Building the Huffman decoding tree from a table's counts and symbols.
#include "scan/zorvcHuffmanTree.h"

#include <cstdio>
#include <new>

zorvcHuffmanTree::zorvcHuffmanTree()
    : root(nullptr), ground(nullptr)
{
    root = new Node{nullptr, nullptr, false, 0};
    try {
        ground = new Node{nullptr, nullptr, false, 0};
    } catch (...) {
        delete root;
        throw;
    }
    ground->child0 = ground;
    ground->child1 = ground;
}

zorvcHuffmanTree::~zorvcHuffmanTree()
{
    clear();
    delete root;
    delete ground;
}

// Symbols come in order of non-decreasing length, so each takes the next
// canonical code (ITU-T T.81 (09/92) C.2): the one after the last, shifted
// on by the lengths between them. A code that no longer fits its length
// means the table asks for more codes than there are.
bool zorvcHuffmanTree::configureFromTable(const unsigned char* table, int lengthCount)
{
    clear();
    const unsigned char* symbol = table + 16;
    unsigned int code = 0;
    for (int length = 1; length <= lengthCount; ++length, code <<= 1) {
        for (int n = 0; n < table[length - 1]; ++n, ++code) {
            if ((code >> length) != 0 || addLeaf(length, code, *symbol++)) {
                clear();
                std::fputs("\n\nzorvcHuffmanTree::configureFromTable: WHY CLEAR!\n\n", stderr);
                return true;
            }
        }
    }
    groundUnusedPaths(root);
    return false;
}

int zorvcHuffmanTree::countLeaves()
{
    return countLeaves(root);
}

int zorvcHuffmanTree::countLeaves(Node* node)
{
    if (node == ground)
        return 0;
    if (node->isLeaf)
        return 1;
    int leaves = 0;
    if (node->child0 != nullptr)
        leaves += countLeaves(node->child0);
    if (node->child1 != nullptr)
        leaves += countLeaves(node->child1);
    return leaves;
}

// The path of the code's bits, first bit first, with the nodes it lacks.
bool zorvcHuffmanTree::addLeaf(int length, unsigned int code, unsigned char symbol)
{
    Node* node = root;
    for (int bit = length - 1; bit > 0; --bit) {
        Node*& next = (code >> bit & 1u) != 0 ? node->child1 : node->child0;
        if (next == nullptr)
            next = newNode(false, 0);
        if (next == nullptr || next->isLeaf)
            return true;
        node = next;
    }
    Node*& place = (code & 1u) != 0 ? node->child1 : node->child0;
    if (place != nullptr)
        return true;
    place = newNode(true, symbol);
    return place == nullptr;
}

zorvcHuffmanTree::Node* zorvcHuffmanTree::newNode(bool isLeaf, unsigned char value)
{
    if (nodesUsedInBlock == nodesPerBlock) {
        NodeBlock* block = new (std::nothrow) NodeBlock;
        if (block == nullptr)
            return nullptr;
        block->next = blocks;
        blocks = block;
        nodesUsedInBlock = 0;
    }
    Node* node = &blocks->nodes[nodesUsedInBlock++];
    *node = Node{nullptr, nullptr, isLeaf, value};
    return node;
}

void zorvcHuffmanTree::groundUnusedPaths(Node* node)
{
    if (node->child0 == nullptr)
        node->child0 = ground;
    else
        groundUnusedPaths(node->child0);
    if (node->child1 == nullptr)
        node->child1 = ground;
    else
        groundUnusedPaths(node->child1);
}

void zorvcHuffmanTree::clear()
{
    root->child0 = nullptr;
    root->child1 = nullptr;
    while (blocks != nullptr) {
        NodeBlock* next = blocks->next;
        delete blocks;
        blocks = next;
    }
    nodesUsedInBlock = nodesPerBlock;
}
