#pragma once

#include <string>

#include "scan/zorvcFramewiseZovikScanDecoder.h"

class zorvcStreamMemory;

// A scan decoder that converts nothing and instead checks what the stream
// decoder hands it against what the stream decoder can know: every pointer
// and length must stay inside the bytes the byte source has delivered, the
// scan must end in EOI with only stuffed 0xFF bytes before it, and the tile
// counts must follow from the picture size. It reads every byte it is
// given, so with a poisoning byte source ASan catches what the explicit
// checks would not.
//
// A violation is a bug in the framing: it is printed and the process
// aborts, which is what a fuzzer needs to see.
//
// Events go to the shared log as letters: Y and U for the two table
// setters, S for performScanSweep.
class zorvcBoundsCheckingScanDecoder : public zorvcFramewiseZovikScanDecoder {
public:
    zorvcBoundsCheckingScanDecoder(const zorvcStreamMemory* source, std::string* log);

    void setYQuantizationTable(unsigned char* table) override;
    void setUVQuantizationTable(unsigned char* table) override;
    void performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame) override;

    // Folds in every byte seen, so the reads cannot be optimised away.
    unsigned checksum = 0;

private:
    void checkRange(const unsigned char* begin, long length, const char* what);
    [[noreturn]] void fail(const char* what);

    const zorvcStreamMemory* source;  // not owned
    std::string* events;              // not owned
};
