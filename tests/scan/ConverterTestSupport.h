#pragma once

// Test doubles and helpers for the converter: a probe subclass that opens
// the protected state, recording back-ends, and a bit writer that codes
// scans with the Annex K codes as libjpeg-turbo defines them.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "input/zorvcFramewiseZovikDecoder.h"
#include "input/zorvcZovikDecoderBackEnd.h"
#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"
#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

namespace kelvarn_test {

using Bytes = std::vector<unsigned char>;
using Frame = zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor;

class ConverterProbe : public zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly {
public:
    using Base = zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly;
    using Base::Base;

    using Base::HuffCodeTblEntry;
    using Base::HuffmanBufferStateRecord;
    using Base::additionalBitsValue;
    using Base::bases;
    using Base::calcFoldedHuffTables;
    using Base::CoeffBuffer;
    using Base::coeffBufferTilesX;
    using Base::coeffBufferTilesY;
    using Base::consumeAdditionalBits;
    using Base::encoderBuffer;
    using Base::firstcall;
    using Base::Huff_Y_UV;
    using Base::HuffmanBufferState;
    using Base::HuffTbl_Y_UV_AC;
    using Base::HuffTbl_Y_UV_DC;
    using Base::jfifHeader;
    using Base::jpegBackEnd;
    using Base::quantTables;
    using Base::initHuffmanEncoderBufferState;
    using Base::scanBitMask;
    using Base::scanBytePtr;
    using Base::scanBytesLeft;
    using Base::sofHeader;
    using Base::sosHeader;
    using Base::uvACTree;
    using Base::uvDCTree;
    using Base::yACTree;
    using Base::yDCTree;
    using Base::ZigZag_StoreMap;
    using Base::ZigZagMap;
    using Base::emitCodeWord;
    using Base::flushBitGroup;
    using Base::flushFinalBits;
    using Base::scanAssembler;

    // The converter keeps the coded bits of every tile; a tile written here,
    // behind the decoder's back, must be coded afresh.
    std::int16_t& coeff(int tile, int block, int index)
    {
        forgetTileCode(static_cast<std::size_t>(tile));
        return CoeffBuffer[(tile * 6 + block) * 64 + index];
    }
    // The same after writing CoeffBuffer directly.
    void storeWrittenByHand() { forgetAllTileCodes(); }
};

// What the converter reported to its decoder back-end.
class RecordingDecoderBackEnd : public zorvcZovikDecoderBackEnd {
public:
    void videoResolutionChanged(int, int) override { ++resolutionChanges; }
    void errorEncountered() override { ++errors; }
    void frameComplete() override { ++frames; }
    void provideVideoTilePixelTarget(int, int, unsigned int**, int*) override { ++pixelTargetRequests; }
    void videoTileReceived() override { ++tiles; }

    int resolutionChanges = 0;
    int errors = 0;
    int frames = 0;
    int pixelTargetRequests = 0;
    int tiles = 0;
};

// Everything the JPEG receiver was given. With traceToStderr each call is
// also written to stderr, so death tests can see how far a frame got.
struct ReceiverLog {
    int beginFrames = 0;
    int endFrames = 0;
    std::vector<Bytes> rows;      // the receiveJPEGBytes calls of the last frame
    std::vector<Bytes> frames;    // each completed frame, concatenated
    bool destroyed = false;
};

class RecordingJPEGReceiver : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    explicit RecordingJPEGReceiver(ReceiverLog* log, bool traceToStderr = false) : log(log), trace(traceToStderr) {}
    ~RecordingJPEGReceiver() override
    {
        if (onDestroy)
            onDestroy();
        log->destroyed = true;
    }

    void beginFrame() override
    {
        ++log->beginFrames;
        log->rows.clear();
        if (trace)
            std::fprintf(stderr, "[begin]");
    }
    void endFrame() override
    {
        ++log->endFrames;
        Bytes all;
        for (const Bytes& row : log->rows)
            all.insert(all.end(), row.begin(), row.end());
        log->frames.push_back(all);
        if (trace)
            std::fprintf(stderr, "[end]");
    }
    void receiveJPEGBytes(unsigned char* bytes, int count) override
    {
        log->rows.emplace_back(bytes, bytes + count);
        if (trace)
            std::fprintf(stderr, "[row %zu]", log->rows.size());
    }

    // Runs at the start of the destructor, while the converter still stands.
    std::function<void()> onDestroy;

private:
    ReceiverLog* log;
    bool trace;
};

}  // namespace kelvarn_test
