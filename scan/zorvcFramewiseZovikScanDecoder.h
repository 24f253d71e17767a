// The scan decoder interface: what the stream decoder hands a frame's tables and scan to.
#pragma once

#include "input/zorvcFramewiseZovikDecoder.h"
#include "scan/coding/zorvcStandardHuffmanTables.h"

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

    // The standard tables of ITU-T T.81 (09/92) Annex K (K.3 to K.6) as DHT table
    // bodies: 16 code-length counts, then the symbol values in code order.
    static constexpr const unsigned char (&DefaultHuffmanTable_Y_DC)[zorvcStandardHuffmanTables::dcTableBytes] =
        zorvcStandardHuffmanTables::luminanceDC;
    static constexpr int DefaultHuffmanTable_Y_DC_Size = sizeof DefaultHuffmanTable_Y_DC;
    static constexpr const unsigned char (&DefaultHuffmanTable_Y_AC)[zorvcStandardHuffmanTables::acTableBytes] =
        zorvcStandardHuffmanTables::luminanceAC;
    static constexpr int DefaultHuffmanTable_Y_AC_Size = sizeof DefaultHuffmanTable_Y_AC;
    static constexpr const unsigned char (&DefaultHuffmanTable_UV_DC)[zorvcStandardHuffmanTables::dcTableBytes] =
        zorvcStandardHuffmanTables::chrominanceDC;
    static constexpr int DefaultHuffmanTable_UV_DC_Size = sizeof DefaultHuffmanTable_UV_DC;
    static constexpr const unsigned char (&DefaultHuffmanTable_UV_AC)[zorvcStandardHuffmanTables::acTableBytes] =
        zorvcStandardHuffmanTables::chrominanceAC;
    static constexpr int DefaultHuffmanTable_UV_AC_Size = sizeof DefaultHuffmanTable_UV_AC;

protected:
    zorvcZovikDecoderBackEnd* backEnd;  // borrowed
};
