/*
 * Pins down what the converter holds right after construction, how its quantization setters store
 * their input, and what it tears down. ConverterProbe opens the protected state, so the checks
 * read trees, tables and buffers directly instead of judging them by coded output. Construction
 * writes status lines to stderr, so each test or its fixture captures stderr around it. The
 * converter owns the receiver it is given but only borrows the decoder back-end.
 */
#include <gtest/gtest.h>

#include <string>

#include "scan/ConverterTestSupport.h"

using namespace kelvarn_test;

namespace {

TEST(ConverterSetup, ReportsTheSymbolCountsOfItsFourTrees)
{
    // Declared before the converter so that it outlives it: the receiver's destructor still writes
    // to the log.
    ReceiverLog log;
    ::testing::internal::CaptureStderr();
    ConverterProbe converter(new RecordingJPEGReceiver(&log));
    EXPECT_EQ("zorvc: symbols in Y/DC Huffman table : 12\n"
              "zorvc: symbols in Y/AC Huffman table : 162\n"
              "zorvc: symbols in UV/DC Huffman table : 12\n"
              "zorvc: symbols in UV/AC Huffman table : 162\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(12, converter.yDCTree->countLeaves());
    EXPECT_EQ(162, converter.uvACTree->countLeaves());
    // The coefficient store is not allocated by construction; a sweep with a back-end attached
    // does that.
    EXPECT_EQ(nullptr, converter.CoeffBuffer);
    EXPECT_EQ(0, converter.coeffBufferTilesX);
    EXPECT_EQ(0, converter.coeffBufferTilesY);
}

class ConverterFixture : public ::testing::Test {
protected:
    ReceiverLog log;
    ConverterProbe* converter = nullptr;

    void SetUp() override
    {
        ::testing::internal::CaptureStderr();
        // The capture around this line must end here, because gtest allows one stderr capture at a
        // time and a test may start its own.
        converter = new ConverterProbe(new RecordingJPEGReceiver(&log));
        ::testing::internal::GetCapturedStderr();
    }
    void TearDown() override { delete converter; }
};

TEST_F(ConverterFixture, QuantizationTablesStartAtZero)
{
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(0, converter->quantTables[i]) << i;
}

TEST_F(ConverterFixture, QuantizationSettersStoreNaturalOrder)
{
    unsigned char zigzag[64];
    // Each value is its zigzag position plus one, so no entry can pass for an untouched zero.
    for (int k = 0; k < 64; ++k)
        zigzag[k] = static_cast<unsigned char>(k + 1);
    converter->setYQuantizationTable(zigzag);
    const struct {
        int natural;
        // Natural index is row * 8 + column: zigzag position 2 is row 1, column 0, so index 8
        // holds 3.
        int value;
    } expected[] = {{0, 1}, {1, 2}, {8, 3}, {16, 4}, {9, 5}, {2, 6}, {63, 64}};
    for (const auto& e : expected)
        EXPECT_EQ(e.value, converter->quantTables[e.natural]) << e.natural;
    for (int i = 64; i < 128; ++i)
        EXPECT_EQ(0, converter->quantTables[i]);

    unsigned char high[64];
    // The last entry is 200 + 63 / 2 = 231; sign extension would turn 200 into -56.
    for (int k = 0; k < 64; ++k)
        high[k] = static_cast<unsigned char>(200 + k / 2);  // bytes above 127 are not sign-extended
    converter->setUVQuantizationTable(high);
    for (const auto& e : expected)
        EXPECT_EQ(e.value, converter->quantTables[e.natural]) << "luminance kept at " << e.natural;
    EXPECT_EQ(200, converter->quantTables[64 + 0]);
    EXPECT_EQ(231, converter->quantTables[64 + 63]);
    EXPECT_EQ(201, converter->quantTables[64 + 8]);   // zigzag 2
    EXPECT_EQ(202, converter->quantTables[64 + 9]);   // zigzag 4
}

TEST_F(ConverterFixture, HeaderTemplates)
{
    const Bytes jfif{0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                     0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    // The height and width bytes are zero here, since no frame has been seen yet.
    const Bytes sof{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x00, 0x00, 0x00, 0x03,
                    0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    const Bytes sos{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    EXPECT_EQ(jfif, Bytes(converter->jfifHeader, converter->jfifHeader + 18));
    EXPECT_EQ(sof, Bytes(converter->sofHeader, converter->sofHeader + 19));
    EXPECT_EQ(sos, Bytes(converter->sosHeader, converter->sosHeader + 14));
}

TEST_F(ConverterFixture, WithoutDecoderBackEndNothingHappens)
{
    unsigned char scan[] = {0x00, 0xFF, 0xD9};
    // The fixture never calls setBackEnd, and that alone makes the sweep return without allocating
    // or reporting.
    Frame frame{16, 16, 1, 1, scan, 3, nullptr, 0};
    ::testing::internal::CaptureStderr();
    converter->performScanSweep(&frame);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(nullptr, converter->CoeffBuffer);
    EXPECT_EQ(0, log.beginFrames);
    EXPECT_TRUE(log.rows.empty());
}

// The receiver is deleted first, while the trees and buffers still stand.
TEST(ConverterTeardown, DeletesReceiverFirst)
{
    ReceiverLog log;
    ::testing::internal::CaptureStderr();
    auto* receiver = new RecordingJPEGReceiver(&log);
    auto* converter = new ConverterProbe(receiver);
    RecordingDecoderBackEnd backEnd;
    converter->setBackEnd(&backEnd);
    unsigned char scan[] = {0xFF, 0xD9};
    // A clear bit marks the single tile as not coded, so a scan of just the end marker suffices to
    // get the store allocated.
    unsigned char bitmap[] = {0x00};
    Frame frame{16, 16, 1, 1, scan, 2, bitmap, 1};
    converter->performScanSweep(&frame);
    ASSERT_NE(nullptr, converter->CoeffBuffer);

    bool everythingStood = false;
    // Runs inside the delete below, reading the converter's members while its destructor is still
    // at work.
    receiver->onDestroy = [&] {
        everythingStood = converter->yDCTree != nullptr && converter->yACTree != nullptr &&
                          converter->uvDCTree != nullptr && converter->uvACTree != nullptr &&
                          converter->CoeffBuffer != nullptr && converter->encoderBuffer != nullptr;
    };
    delete converter;
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.destroyed);
    EXPECT_TRUE(everythingStood);
    EXPECT_EQ(0, backEnd.errors);  // the borrowed back-end is not touched
}

}  // namespace
