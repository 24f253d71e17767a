#pragma once

// A scan decoder that records every call with its values: the 64 table
// bytes of each setter call and, for each frame, all descriptor values with
// the scan bytes and bitmap bytes copied out. Copying reads exactly the
// ranges the descriptor claims, so a sanitizer build catches a descriptor
// that points past the bytes received.

#include <string>
#include <vector>

#include "scan/zorvcFramewiseZovikScanDecoder.h"
#include "support/CallLog.h"

namespace kelvarn_test {

class RecordingScanDecoder : public zorvcFramewiseZovikScanDecoder {
public:
    using Frame = zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor;

    struct Sweep {
        int width;
        int height;
        int tilesX;
        int tilesY;
        std::vector<unsigned char> scan;
        bool hasTileBits;
        std::vector<unsigned char> tileBits;
        long tileBitsBeforeScan;  // scanBytes - tileBits: where the bitmap points
    };

    explicit RecordingScanDecoder(CallLog& log) : log(log) {}
    ~RecordingScanDecoder() override { log.add("delete scan decoder"); }

    void setYQuantizationTable(unsigned char* table) override
    {
        yTables.emplace_back(table, table + 64);
        log.add("setY " + CallLog::hex(table, 64));
    }
    void setUVQuantizationTable(unsigned char* table) override
    {
        uvTables.emplace_back(table, table + 64);
        log.add("setUV " + CallLog::hex(table, 64));
    }
    void performScanSweep(Frame* frame) override
    {
        Sweep sweep{frame->width, frame->height, frame->tilesX, frame->tilesY, {}, frame->tileBits != nullptr, {}, 0};
        if (frame->tileBits != nullptr && frame->scanBytes != nullptr)
            sweep.tileBitsBeforeScan = static_cast<long>(frame->scanBytes - frame->tileBits);
        if (frame->scanBytes != nullptr && frame->scanLength > 0)
            sweep.scan.assign(frame->scanBytes, frame->scanBytes + frame->scanLength);
        if (frame->tileBits != nullptr && frame->tileBitsLength > 0)
            sweep.tileBits.assign(frame->tileBits, frame->tileBits + frame->tileBitsLength);
        log.add(describe(sweep, frame->scanLength, frame->tileBitsLength));
        sweeps.push_back(sweep);
    }

    // The back-end the decoder handed over with setBackEnd.
    zorvcZovikDecoderBackEnd* reportsTo() const { return backEnd; }

    // "sweep 640x480 tiles 40x30 scan 6:12ff0034ffd9 bits none" or
    // "... bits 2:ff01 at -16", the bitmap starting 16 bytes before the scan.
    static std::string describe(const Sweep& sweep, int scanLength, int tileBitsLength)
    {
        std::string text = "sweep " + std::to_string(sweep.width) + "x" + std::to_string(sweep.height) + " tiles " +
                           std::to_string(sweep.tilesX) + "x" + std::to_string(sweep.tilesY) + " scan " +
                           std::to_string(scanLength) + ":" +
                           CallLog::hex(sweep.scan.data(), static_cast<int>(sweep.scan.size())) + " bits ";
        if (!sweep.hasTileBits)
            return text + "none";
        return text + std::to_string(tileBitsLength) + ":" +
               CallLog::hex(sweep.tileBits.data(), static_cast<int>(sweep.tileBits.size())) + " at -" +
               std::to_string(sweep.tileBitsBeforeScan);
    }

    std::vector<std::vector<unsigned char>> yTables;
    std::vector<std::vector<unsigned char>> uvTables;
    std::vector<Sweep> sweeps;

private:
    CallLog& log;
};

}  // namespace kelvarn_test
