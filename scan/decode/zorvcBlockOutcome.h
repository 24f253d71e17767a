// How decoding one block ended, and the status line of each failure.
#pragma once

// Shared by the bit-serial decoder and the fast one, so that both report a
// failure in the same words.
class zorvcBlockOutcome {
public:
    enum Kind {
        decoded,
        dcCodeExhausted,        // the data ran out inside a DC code
        dcBitsExhausted,        // ... inside the DC difference's additional bits
        acCodeExhausted,        // ... inside an AC code
        acBitsExhausted,        // ... inside an AC value's additional bits
        tooManyCoefficients,    // an AC run reaches beyond zigzag position 63
        // The fast decoder's own, never returned from a tile: its fast path
        // left the block, untouched, to its careful path.
        leftToCarefulPath,
    };

    static const char* statusLine(Kind kind)
    {
        switch (kind) {
        case dcCodeExhausted:
            return "JPG converter : 1) huffman_leaf_node DC == NULL";
        case dcBitsExhausted:
            return "JPG converter : Return val consumeAdditionalBits() == NULL";
        case acCodeExhausted:
            return "JPG converter : 2)huffman_leaf_node AC == NULL";
        case acBitsExhausted:
            return "JPG converter : return val consumeAdditionalBits() == NULL";
        case tooManyCoefficients:
            return "too many AC coeffs!";
        case decoded:
        case leftToCarefulPath:
            break;
        }
        return nullptr;
    }
};
