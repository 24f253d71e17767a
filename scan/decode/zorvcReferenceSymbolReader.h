// The bit-serial reader as the fast decoder sees it: one symbol from a position.
#pragma once

#include "scan/decode/zorvcScanWindow.h"
#include "scan/zorvcHuffmanTree.h"

// Wherever the fast decoder cannot take the next symbol itself (near an
// 0xFF it cannot see past, near the end of the data, or on bits that are no
// codeword), it hands that one symbol to the bit-serial reader from the same
// bit, which makes every check fire where and as it always does.
class zorvcReferenceSymbolReader {
public:
    enum Outcome { symbolTaken, codeExhausted, additionalBitsExhausted };

    // Takes one code and its additional bits from `at` on, bit by bit;
    // leaves `at` after them. The value is that of the additional bits
    // (0 for a symbol of size 0). May end the program, as the reader does.
    virtual Outcome takeSymbolBitSerial(zorvcScanWindow::Position& at, const zorvcHuffmanTree* tree, int& symbol,
                                        int& value) = 0;

protected:
    ~zorvcReferenceSymbolReader() = default;
};
