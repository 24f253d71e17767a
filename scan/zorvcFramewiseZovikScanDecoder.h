#pragma once

#include "input/zorvcFramewiseZovikDecoder.h"

class zorvcZovikDecoderBackEnd;

// Receiver of what the stream decoder learns about a frame: its two
// quantization tables, then the complete frame.
class zorvcFramewiseZovikScanDecoder {
public:
    zorvcFramewiseZovikScanDecoder();
    virtual ~zorvcFramewiseZovikScanDecoder();

    // table points at 64 bytes in zigzag order, valid only during the call.
    virtual void setYQuantizationTable(unsigned char* table) = 0;
    virtual void setUVQuantizationTable(unsigned char* table) = 0;
    // frame and the pointers in it are valid only during the call.
    virtual void performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame) = 0;

    // Borrowed, never deleted through the scan decoder.
    void setBackEnd(zorvcZovikDecoderBackEnd* backEnd);

    // The standard tables of ITU-T T.81 Annex K (K.3 to K.6) as DHT table
    // bodies: 16 code-length counts, then the symbol values in code order.
    static const unsigned char DefaultHuffmanTable_Y_DC[];
    static const int DefaultHuffmanTable_Y_DC_Size;
    static const unsigned char DefaultHuffmanTable_Y_AC[];
    static const int DefaultHuffmanTable_Y_AC_Size;
    static const unsigned char DefaultHuffmanTable_UV_DC[];
    static const int DefaultHuffmanTable_UV_DC_Size;
    static const unsigned char DefaultHuffmanTable_UV_AC[];
    static const int DefaultHuffmanTable_UV_AC_Size;

protected:
    zorvcZovikDecoderBackEnd* backEnd;  // borrowed
};
