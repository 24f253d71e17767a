/*
 * Turns a table of code-length counts and symbols into a binary tree by putting each leaf into the
 * first free place at its depth, so the codes themselves are never computed. While leaves go in, a
 * null child marks a free place; a last pass points the remaining nulls at the shared ground node,
 * after which no leaf can be added. Counting and deletion stop at ground, since it loops to itself
 * and has many parents.
 */
#include "scan/zorvcHuffmanTree.h"

#include <cstdio>
#include <new>

namespace {

// Returns null instead of throwing, so a failed allocation reaches configureFromTable as an
// ordinary failure and the partial tree is cleared.
zorvcHuffmanTree::Node* newInnerNode()
{
    return new (std::nothrow) zorvcHuffmanTree::Node{nullptr, nullptr, false, 0};
}

}  // namespace

zorvcHuffmanTree::zorvcHuffmanTree()
    : root(nullptr), ground(nullptr)
{
    root = new Node{nullptr, nullptr, false, 0};
    // The destructor does not run for a constructor that throws, so root has to be freed here.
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

bool zorvcHuffmanTree::configureFromTable(const unsigned char* table, int lengthCount)
{
    clear();
    const unsigned char* symbol = table + 16;
    // With counts 0, 1, 5 the first leaf lands at 00; the next five find that leaf in their way,
    // move on and take 010, 011, 100, 101 and 110.
    for (int length = 1; length <= lengthCount; ++length) {
        for (int n = 0; n < table[length - 1]; ++n) {
            if (addLeaf(length, *symbol++)) {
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

bool zorvcHuffmanTree::addLeaf(int length, unsigned char symbol)
{
    Node* leaf = new (std::nothrow) Node{nullptr, nullptr, true, symbol};
    if (leaf == nullptr)
        return true;
    const bool failed = addLeaf(root, length, leaf);
    // A failed insertion has not linked the leaf anywhere, so it still belongs to this call.
    if (failed)
        delete leaf;
    return failed;
}

// Depth-first, child0 before child1: since symbols arrive in order of
// non-decreasing length, the first free place is the next canonical code.
bool zorvcHuffmanTree::addLeaf(Node* node, int depth, Node* leaf)
{
    // No code may continue through a complete one; the caller then tries its other branch.
    if (node->isLeaf)
        return true;
    if (depth == 1) {
        if (node->child0 == nullptr) {
            node->child0 = leaf;
            return false;
        }
        if (node->child1 == nullptr) {
            node->child1 = leaf;
            return false;
        }
        return true;
    }
    if (node->child0 == nullptr) {
        node->child0 = newInnerNode();
        if (node->child0 == nullptr)
            return true;
    }
    if (!addLeaf(node->child0, depth - 1, leaf))
        return false;
    if (node->child1 == nullptr) {
        node->child1 = newInnerNode();
        if (node->child1 == nullptr)
            return true;
    }
    return addLeaf(node->child1, depth - 1, leaf);
}

// Leaves get grounded children too. Must run once per build: a second pass would enter ground and
// recurse without end.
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
    if (root->child0 != nullptr) {
        deleteSubTree(root->child0);
        root->child0 = nullptr;
    }
    if (root->child1 != nullptr) {
        deleteSubTree(root->child1);
        root->child1 = nullptr;
    }
}

void zorvcHuffmanTree::deleteSubTree(Node* node)
{
    if (node == ground)
        return;
    if (node->child0 != nullptr)
        deleteSubTree(node->child0);
    if (node->child1 != nullptr)
        deleteSubTree(node->child1);
    delete node;
}
