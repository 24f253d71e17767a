// The trees, lookup and pair tables of the four standard Huffman tables, built from their bytes.
#include "scan/decode/zorvcStandardLookupTables.h"

#include "scan/coding/zorvcStandardHuffmanTables.h"

namespace {

// Turns each standard table's bytes into a tree, that tree into a lookup table, and for AC the
// lookup table into a pair table, so each stage needs the one before it finished.
void buildFromBytes(zorvcHuffmanTree& tree, zorvcHuffmanLookupTable& table, const unsigned char* dht, int lookahead)
{
    tree.configureFromTable(dht, zorvcStandardHuffmanTables::countBytes);
    table.buildFromTree(tree, lookahead);
}

}  // namespace

// Fills the caller's object without going through standard(), whose data is itself written from
// this result.
void zorvcStandardLookupTables::build(zorvcStandardLookupTables& tables)
{
    using Bytes = zorvcStandardHuffmanTables;
    buildFromBytes(tables.yDCTree, tables.yDC, Bytes::luminanceDC, dcLookaheadBits);
    buildFromBytes(tables.yACTree, tables.yAC, Bytes::luminanceAC, acLookaheadBits);
    buildFromBytes(tables.uvDCTree, tables.uvDC, Bytes::chrominanceDC, dcLookaheadBits);
    buildFromBytes(tables.uvACTree, tables.uvAC, Bytes::chrominanceAC, acLookaheadBits);
    tables.yACPairs.buildFrom(tables.yAC);
    tables.uvACPairs.buildFrom(tables.uvAC);
}
