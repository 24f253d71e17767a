// The decoding trees, lookup and pair tables of the four standard Huffman tables, made by the build.
#pragma once

#include "scan/decode/zorvcCoefficientPairTable.h"
#include "scan/decode/zorvcHuffmanLookupTable.h"
#include "scan/zorvcHuffmanTree.h"

// The decoders' trees and tables for the standard tables of ITU-T T.81
// (09/92) K.3 to K.6. They depend on nothing but those tables' bytes, so
// the build makes them
// (generate_standard_lookup_tables runs build() and writes what it gives as
// a source) and the program starts with them in its data: nothing builds
// them at run time.
struct zorvcStandardLookupTables {
    // The DC codes of everyday differences have up to 9 bits, so a short
    // table does for them, and keeps the part in use small; the AC tables
    // take codes of up to 12 bits in.
    static constexpr int dcLookaheadBits = 9;
    static constexpr int acLookaheadBits = zorvcHuffmanLookupTable::maxLookaheadBits;

    zorvcHuffmanLookupTable yDC, yAC, uvDC, uvAC;
    zorvcCoefficientPairTable yACPairs, uvACPairs;
    // For the bit-serial reader, and what the lookup tables are made from.
    zorvcHuffmanTree yDCTree, yACTree, uvDCTree, uvACTree;

    // The tables built from the standard tables' bytes.
    static void build(zorvcStandardLookupTables& tables);

    // The tables as the build wrote them.
    static const zorvcStandardLookupTables& standard() { return generated; }

private:
    static const zorvcStandardLookupTables generated;
};
