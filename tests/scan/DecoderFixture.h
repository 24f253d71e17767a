#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scan/ConverterTestSupport.h"
#include "scan/LibjpegSupport.h"

namespace kelvarn_test {

// A converter on a recording receiver and a recording decoder back-end;
// status lines are captured per call.
class DecoderFixture : public ::testing::Test {
protected:
    ReceiverLog log;
    RecordingDecoderBackEnd backEnd;
    ConverterProbe* converter = nullptr;

    void SetUp() override
    {
        ::testing::internal::CaptureStderr();
        converter = new ConverterProbe(new RecordingJPEGReceiver(&log));
        ::testing::internal::GetCapturedStderr();
        converter->setBackEnd(&backEnd);
    }
    void TearDown() override { delete converter; }

    static Frame frameOf(int tilesX, int tilesY, Bytes& scan, Bytes* bitmap = nullptr)
    {
        return Frame{16 * tilesX, 16 * tilesY, tilesX, tilesY,
                     scan.data(), static_cast<int>(scan.size()),
                     bitmap != nullptr ? bitmap->data() : nullptr,
                     bitmap != nullptr ? static_cast<int>(bitmap->size()) : 0};
    }

    // Runs one frame and returns what it wrote to stderr.
    std::string sweep(Frame frame)
    {
        ::testing::internal::CaptureStderr();
        converter->performScanSweep(&frame);
        return ::testing::internal::GetCapturedStderr();
    }

    // Allocates the store with a frame that carries no tile.
    void allocateStore(int tilesX, int tilesY)
    {
        Bytes scan{0xFF, 0xD9};
        Bytes bitmap(static_cast<size_t>(tilesX * tilesY + 7) / 8, 0x00);
        sweep(frameOf(tilesX, tilesY, scan, &bitmap));
        ASSERT_NE(nullptr, converter->CoeffBuffer);
    }

    // Gives every coefficient of a tile a recognisable value.
    void markTile(int tile, std::int16_t value)
    {
        for (int b = 0; b < 6; ++b)
            for (int i = 0; i < 64; ++i)
                converter->coeff(tile, b, i) = value;
    }

    bool tileIsMarked(int tile, std::int16_t value)
    {
        for (int b = 0; b < 6; ++b)
            for (int i = 0; i < 64; ++i)
                if (converter->coeff(tile, b, i) != value)
                    return false;
        return true;
    }

    const Bytes& lastJpeg() { return log.frames.back(); }
};

}  // namespace kelvarn_test
