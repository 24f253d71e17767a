// The lookup and pair tables of the four standard Huffman tables, built from their bytes.
#include "scan/decode/zorvcStandardLookupTables.h"

#include "scan/coding/zorvcStandardHuffmanTables.h"
#include "scan/zorvcHuffmanTree.h"

namespace {

void buildFromBytes(zorvcHuffmanLookupTable& table, const unsigned char* dht, int lookahead)
{
    zorvcHuffmanTree tree;
    tree.configureFromTable(dht, zorvcStandardHuffmanTables::countBytes);
    table.buildFromTree(tree.getRoot(), lookahead);
}

}  // namespace

void zorvcStandardLookupTables::build(zorvcStandardLookupTables& tables)
{
    using Bytes = zorvcStandardHuffmanTables;
    buildFromBytes(tables.yDC, Bytes::luminanceDC, dcLookaheadBits);
    buildFromBytes(tables.yAC, Bytes::luminanceAC, acLookaheadBits);
    buildFromBytes(tables.uvDC, Bytes::chrominanceDC, dcLookaheadBits);
    buildFromBytes(tables.uvAC, Bytes::chrominanceAC, acLookaheadBits);
    tables.yACPairs.buildFrom(tables.yAC);
    tables.uvACPairs.buildFrom(tables.uvAC);
}
