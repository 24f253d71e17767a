/*
 * Feeds coefficients or scans to the converter and checks the JPEG it hands to its receiver, row
 * by row, byte by byte, and in places through libjpeg-turbo as a second reader. Most tests fill
 * the coefficient store, call emitStore to have it coded again, then look at the recorded rows,
 * where index 16 is the entropy-coded segment. The store must be allocated before it is filled or
 * emitted. Cases that end the program run as exit tests in a child process. The buffer-edge tests
 * skip the sweep and set the static encoder buffer state by hand, so they rewind it afterwards.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>

#include "scan/DecoderFixture.h"

using namespace kelvarn_test;

namespace {

using C = ScanBits::Component;

class JpegEmission : public DecoderFixture {
protected:
    // Emits the store as it stands with a frame that carries no tile.
    void emitStore(int width, int height)
    {
        Bytes none{0xFF, 0xD9};
        // One bit per tile, rounded up to whole bytes: 7 by 4 tiles are 28 bits, so (28 + 7) / 8 =
        // 4 bytes. With every bit 0 no tile is announced, which is why a scan of nothing but the
        // EOI marker is enough and the store keeps its contents.
        Bytes bitmap(static_cast<size_t>(converter->coeffBufferTilesX * converter->coeffBufferTilesY + 7) / 8, 0);
        Frame frame = frameOf(converter->coeffBufferTilesX, converter->coeffBufferTilesY, none, &bitmap);
        // The size in pixels is set apart from the tile counts, so a test can ask for 100 by 50 on
        // a store of 7 by 4 tiles, which covers 112 by 64.
        frame.width = width;
        frame.height = height;
        sweep(frame);
    }
    Bytes lastSegment() { return log.rows.at(16); }
};

TEST_F(JpegEmission, FrameLayout)
{
    // The two tables, 1 to 64 and 255 down to 192, differ at every position and share no value, so
    // swapped tables or a wrong order cannot pass.
    unsigned char zigzag[64];
    for (int k = 0; k < 64; ++k)
        zigzag[k] = static_cast<unsigned char>(k + 1);
    converter->setYQuantizationTable(zigzag);
    for (int k = 0; k < 64; ++k)
        zigzag[k] = static_cast<unsigned char>(255 - k);
    converter->setUVQuantizationTable(zigzag);
    allocateStore(7, 4);
    emitStore(100, 50);

    // emitStore accounts for one of the two frames and the set-up before it for the other, yet 18
    // rows are expected: the rows are those of the latest frame alone.
    ASSERT_EQ(2, log.beginFrames);
    ASSERT_EQ(2, log.endFrames);
    ASSERT_EQ(18u, log.rows.size());
    // The -1 marks the entropy-coded row, whose length depends on the coefficients. The sixteen
    // rows before it add up to 623 bytes, and the two of EOI make the 625 used for the whole file
    // below.
    const int sizes[18] = {2, 18, 5, 64, 5, 64, 19, 5, 28, 5, 178, 5, 28, 5, 178, 14, -1, 2};
    int headerBytes = 0;
    for (int r = 0; r < 18; ++r) {
        if (sizes[r] >= 0) {
            EXPECT_EQ(static_cast<size_t>(sizes[r]), log.rows[r].size()) << "row " << r + 1;
            headerBytes += r < 16 ? sizes[r] : 0;
        }
    }
    EXPECT_EQ(623, headerBytes);
    EXPECT_EQ((Bytes{0xFF, 0xD8}), log.rows[0]);
    EXPECT_EQ(Bytes(converter->jfifHeader, converter->jfifHeader + 18), log.rows[1]);
    EXPECT_EQ((Bytes{0xFF, 0xDB, 0x00, 0x43, 0x00}), log.rows[2]);
    EXPECT_EQ((Bytes{0xFF, 0xDB, 0x00, 0x43, 0x01}), log.rows[4]);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(k + 1, log.rows[3][k]);
        EXPECT_EQ(255 - k, log.rows[5][k]);
    }
    // The length 0x11 = 17 counts everything after the marker: 2 for itself, 1 for precision, 2
    // each for height and width, 1 for the component count and 3 for each of three components.
    // Luminance is sampled 2x2 (0x22) with quantizer 0, both chrominance components 1x1 with
    // quantizer 1.
    EXPECT_EQ((Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 50, 0x00, 100, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01,
                     0x03, 0x11, 0x01}),
              log.rows[6]);
    const unsigned char classes[4] = {0x00, 0x10, 0x01, 0x11};
    const unsigned char* tables[4] = {zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_DC,
                                      zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_AC,
                                      zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_DC,
                                      zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_AC};
    // Each DHT length covers its own 2 bytes, the class byte and the table body: 2 + 1 + 16 counts
    // + 12 symbols = 31 for DC, 2 + 1 + 16 + 162 = 181 for AC. Taking 3 off leaves the body, which
    // goes out as a row of its own.
    const int lengths[4] = {31, 181, 31, 181};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ((Bytes{0xFF, 0xC4, 0x00, static_cast<unsigned char>(lengths[t]), classes[t]}), log.rows[7 + 2 * t]);
        EXPECT_EQ(Bytes(tables[t], tables[t] + lengths[t] - 3), log.rows[8 + 2 * t]);
    }
    EXPECT_EQ((Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}),
              log.rows[15]);
    EXPECT_EQ((Bytes{0xFF, 0xD9}), log.rows[17]);
    EXPECT_EQ(625 + log.rows[16].size(), lastJpeg().size());

    // libjpeg-turbo reads the result: real size, natural-order quantizers.
    DecodedJpeg decoded;
    std::string error;
    ASSERT_TRUE(libjpegReadCoefficients(lastJpeg(), &decoded, &error)) << error;
    EXPECT_EQ(100, decoded.width);
    EXPECT_EQ(50, decoded.height);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(converter->quantTables[i], decoded.quant[0][i]);
        EXPECT_EQ(converter->quantTables[64 + i], decoded.quant[1][i]);
    }
    EXPECT_EQ(1, decoded.quant[0][0]);
    // Natural index 8 is the first value of the second row, which zigzag order visits at position
    // 2, so it must hold 2 + 1 = 3. A table left in zigzag order would give 9 here.
    EXPECT_EQ(3, decoded.quant[0][8]);
}

TEST_F(JpegEmission, SizeBytesAreBigEndian)
{
    allocateStore(40, 30);
    emitStore(640, 480);
    // Offset 5 skips the marker, the length and the precision byte. Height comes before width: 480
    // is 0x01E0 and 640 is 0x0280.
    EXPECT_EQ((Bytes{0x01, 0xE0, 0x02, 0x80}), Bytes(log.rows[6].begin() + 5, log.rows[6].begin() + 9));
    EXPECT_EQ((Bytes{0x01, 0xE0, 0x02, 0x80}), Bytes(converter->sofHeader + 5, converter->sofHeader + 9));
}

TEST_F(JpegEmission, EmptyTileIsDCAndEOBCodes)
{
    allocateStore(1, 1);
    emitStore(16, 16);
    // 00 1010 four times, then 00 00 twice: exactly 32 bits, no padding.
    EXPECT_EQ((Bytes{0x28, 0xA2, 0x8A, 0x00}), lastSegment());
}

TEST_F(JpegEmission, FinalFlushPadsWithOneBits)
{
    allocateStore(1, 1);
    // The store holds absolute DC values while the scan codes differences, here 1, 0, 1, 0. A
    // difference of 1 is 010 plus the bit 1, so the first block is 0101 1010, or 0x5A, and the
    // four blocks take 8 + 6 + 8 + 6 = 28 bits.
    const int dc[4] = {1, 1, 2, 2};
    for (int b = 0; b < 4; ++b)
        converter->coeff(0, b, 0) = static_cast<std::int16_t>(dc[b]);
    emitStore(16, 16);
    // 28 bits of luminance, 4 of Cb fill a group; Cr's four 0 bits remain.
    EXPECT_EQ((Bytes{0x5A, 0x29, 0x68, 0xA0, 0x0F}), lastSegment());
    // The buffer state is rewound for the next frame.
    EXPECT_EQ(ConverterProbe::HuffmanBufferState.bufferStart, ConverterProbe::HuffmanBufferState.writePos);
    EXPECT_EQ(0, ConverterProbe::HuffmanBufferState.bitCount);
}

// A store for which libjpeg-turbo's scan ends in a padded FF: our segment
// must end the same way, FF 00.
TEST_F(JpegEmission, PaddedLastByteFFIsStuffed)
{
    allocateStore(1, 1);
    const std::uint16_t ones[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    bool found = false;
    for (int dc = 1; dc < 400 && !found; ++dc) {
        CoefficientImage image(1, 1);
        image.at(0, 0, 0) = static_cast<std::int16_t>(dc);
        // This is the last zigzag position of the last block, so no end-of-block code follows and
        // the scan closes with the ten 1 bits of 1023. Padding with 1 bits then leaves a final
        // byte of 0xFF.
        image.at(0, 5, 63) = 1023;
        std::string error;
        const Bytes reference = entropyCodedSegment(libjpegWriteCoefficients(image, ones, ones, &error));
        ASSERT_FALSE(reference.empty()) << error;
        // The size is tested first because size() - 2 would wrap around on a shorter segment. A
        // stuffed ending has its 0xFF next to last, before the 00.
        if (reference.size() < 2 || reference[reference.size() - 2] != 0xFF)
            continue;
        found = true;
        std::copy(image.coeffs.begin(), image.coeffs.end(), converter->CoeffBuffer);
        converter->storeWrittenByHand();
        emitStore(16, 16);
        EXPECT_EQ(reference, lastSegment()) << "dc " << dc;
        EXPECT_EQ(0x00, lastSegment().back());
    }
    EXPECT_TRUE(found);
}

TEST_F(JpegEmission, DCDifferencesOfPlusMinus2046AreCoded)
{
    allocateStore(2, 1);
    // Luminance goes 2046, 0, -2046, 0, so its differences are +2046, -2046, -2046 and +2046. All
    // of them fall in category 11, which spans magnitudes 1024 to 2047.
    const int dc[6] = {2046, 0, -2046, 0, -2046, 2046};  // luminance and chrominance chains
    for (int b = 0; b < 4; ++b)
        converter->coeff(0, b, 0) = static_cast<std::int16_t>(dc[b]);
    converter->coeff(0, 4, 0) = -2046;
    converter->coeff(0, 5, 0) = 2046;
    // Prediction runs per component from tile to tile, so going back to 0 in the second tile codes
    // +2046 for Cb and -2046 for Cr.
    converter->coeff(1, 4, 0) = 0;
    converter->coeff(1, 5, 0) = 0;
    emitStore(32, 16);
    DecodedJpeg decoded;
    std::string error;
    ASSERT_TRUE(libjpegReadCoefficients(lastJpeg(), &decoded, &error)) << error;
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(dc[b], decoded.image.at(0, b, 0));
    EXPECT_EQ(-2046, decoded.image.at(0, 4, 0));
    EXPECT_EQ(2046, decoded.image.at(0, 5, 0));
}

// Block 0 of a one-tile store holds the case's coefficients; the segment
// must be exactly the listed codes followed by five empty blocks.
struct EncodeCase {
    const char* name;
    // Keys are zigzag positions from 1 to 63; the test maps them to the natural order the store
    // uses.
    std::map<int, int> zigzagValues;
    std::function<void(ScanBits&)> codes;  // after the DC code of 0
};

class BlockEncoding : public JpegEmission, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(BlockEncoding, EmitsTheStandardCodes)
{
    allocateStore(1, 1);
    for (const auto& [k, value] : GetParam().zigzagValues)
        converter->coeff(0, 0, ConverterProbe::ZigZagMap[k]) = static_cast<std::int16_t>(value);
    emitStore(16, 16);
    ScanBits expected;
    expected.dc(C::Luma, 0);
    GetParam().codes(expected);
    // All DC values are 0, so each remaining block has a difference of 0 and codes as an empty
    // one.
    expected.emptyBlock(C::Luma).emptyBlock(C::Luma).emptyBlock(C::Luma).emptyBlock(C::Chroma).emptyBlock(C::Chroma);
    EXPECT_EQ(expected.segment(), lastSegment());
}

// A run counts the zeros since the last coded position, and each full 16 before a value becomes
// one ZRL. Position 41 follows 40 zeros, 16 + 16 + 8, hence two ZRL and a run of 8; position 63
// follows 62, hence three and a run of 14. As the last position it also needs no end-of-block
// code.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockEncoding,
    ::testing::Values(
        EncodeCase{"AllZero", {}, [](ScanBits& b) { b.eob(C::Luma); }},
        EncodeCase{"SixteenZerosThenValue", {{17, 1}}, [](ScanBits& b) { b.zrl(C::Luma).ac(C::Luma, 0, 1).eob(C::Luma); }},
        EncodeCase{"FifteenZerosThenValue", {{16, -2}}, [](ScanBits& b) { b.ac(C::Luma, 15, -2).eob(C::Luma); }},
        EncodeCase{"FortyZerosThenValue", {{41, 7}},
                   [](ScanBits& b) { b.zrl(C::Luma).zrl(C::Luma).ac(C::Luma, 8, 7).eob(C::Luma); }},
        EncodeCase{"TrailingZerosAreOneEOB", {{1, 3}}, [](ScanBits& b) { b.ac(C::Luma, 0, 3).eob(C::Luma); }},
        EncodeCase{"Position63HasNoEOB", {{63, -1}},
                   [](ScanBits& b) { b.zrl(C::Luma).zrl(C::Luma).zrl(C::Luma).ac(C::Luma, 14, -1); }},
        EncodeCase{"LargestCodedValues", {{1, 1023}, {2, -1023}},
                   [](ScanBits& b) { b.ac(C::Luma, 0, 1023).ac(C::Luma, 0, -1023).eob(C::Luma); }},
        // Beyond the AC tables' reach: clamped to +-1023.
        EncodeCase{"ClampedValues", {{1, 1024}, {2, -32768}, {3, 32767}},
                   [](ScanBits& b) { b.ac(C::Luma, 0, 1023).ac(C::Luma, 0, -1023).ac(C::Luma, 0, 1023).eob(C::Luma); }}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

TEST_F(JpegEmission, UnchangedFramesAreByteIdentical)
{
    // The arguments are differences: luminance in the first tile becomes 100, 97, 104, 104, and
    // the -50 brings all four blocks of the second tile to 54. The first frame is coded from this
    // decoded scan, the next two from the untouched store.
    Bytes scan = ScanBits().emptyTile(100, -3, 7, 0, 12, -12).emptyTile(-50).finish();
    sweep(frameOf(2, 1, scan));
    emitStore(32, 16);
    emitStore(32, 16);
    ASSERT_EQ(3u, log.frames.size());
    EXPECT_EQ(log.frames[0], log.frames[1]);
    EXPECT_EQ(log.frames[1], log.frames[2]);
}

TEST_F(JpegEmission, DQTFollowsTheLatestTables)
{
    allocateStore(1, 1);
    unsigned char table[64];
    // Two rounds are needed to show that the row changes with the table: values 3 to 66 first,
    // then 9 to 72.
    for (int value : {3, 9}) {
        for (int k = 0; k < 64; ++k)
            table[k] = static_cast<unsigned char>(value + k);
        converter->setYQuantizationTable(table);
        emitStore(16, 16);
        EXPECT_EQ(Bytes(table, table + 64), log.rows[3]);
    }
}

using JpegEmissionDeathTest = JpegEmission;

// The receiver traces to stderr: rows 1-16 went out, nothing after them.
TEST_F(JpegEmissionDeathTest, DCDifferenceOf2047IsOutOfRange)
{
    // One step beyond the 2046 accepted above, in both directions. The value still fits category
    // 11, so the scan can be written and decoded; it is coding it again that ends the program.
    for (int dc : {2047, -2047}) {
        delete converter;
        ::testing::internal::CaptureStderr();
        // The converter is replaced by one whose receiver writes a trace, since rows recorded in a
        // child process never reach the log of this one.
        converter = new ConverterProbe(new RecordingJPEGReceiver(&log, true));
        converter->setBackEnd(&backEnd);
        Bytes scan = ScanBits().emptyTile(dc).finish();
        Frame frame = frameOf(1, 1, scan);
        ::testing::internal::GetCapturedStderr();
        // The message must follow row 16 directly, so neither the entropy-coded row nor an end of
        // frame may be traced in between.
        EXPECT_EXIT(converter->performScanSweep(&frame), ::testing::ExitedWithCode(154),
                    "\\[begin\\](\\[row [0-9]+\\]){15}\\[row 16\\]zorvc: Out of Range\n$")
            << dc;
    }
}

TEST_F(JpegEmissionDeathTest, OversizedScanOverflowsTheBuffer)
{
    delete converter;
    ::testing::internal::CaptureStderr();
    converter = new ConverterProbe(new RecordingJPEGReceiver(&log, true));
    converter->setBackEnd(&backEnd);
    ::testing::internal::GetCapturedStderr();
    allocateStore(40, 25);
    // Each AC coefficient of 1023 takes 16 + 10 bits in luminance and 12 + 10 in chrominance,
    // 9,324 bits a tile. A thousand tiles come to about 1,165,500 bytes before stuffing, more than
    // the buffer's 1,048,576.
    for (int t = 0; t < 1000; ++t)
        for (int b = 0; b < 6; ++b)
            for (int i = 1; i < 64; ++i)
                converter->coeff(t, b, i) = 1023;
    Bytes none{0xFF, 0xD9};
    Bytes bitmap(125, 0);
    Frame frame = frameOf(40, 25, none, &bitmap);
    EXPECT_EXIT(converter->performScanSweep(&frame), ::testing::ExitedWithCode(154),
                "\\[row 16\\]zorvc: Huffman Buffer Overflow!\n$");
}

// The exact places where the encoder's buffer runs out: a group of four
// bytes (eight with stuffing) may start at offset 1,048,568 at most, and the
// final flush checks the same limit before it writes, pending bits or not.
struct BufferEdgeCase {
    const char* what;
    bool finalFlush;      // flushFinalBits, else flushBitGroup
    int offset;           // writePos - bufferStart before the flush
    std::uint32_t accu;   // bitAccu
    int pending;          // bitCount (final flush only)
    Bytes written;        // empty with overflow: the program stops
    bool overflows;
};

// GoogleTest finds this overload through the type's namespace and prints the description in place
// of the raw bytes of the struct.
void PrintTo(const BufferEdgeCase& c, std::ostream* out)
{
    *out << c.what;
}

class BufferEdges : public JpegEmission, public ::testing::WithParamInterface<BufferEdgeCase> {};

TEST_P(BufferEdges, GroupsAndFinalFlushStopExactlyPastTheLastOffset)
{
    const BufferEdgeCase& c = GetParam();
    ConverterProbe::HuffmanBufferStateRecord& state = ConverterProbe::HuffmanBufferState;
    converter->initHuffmanEncoderBufferState();
    unsigned char* const start = state.bufferStart;
    // The limit lies one past the end of the 1 MiB buffer. Eight bytes from offset 1,048,568 end
    // at 1,048,576, just below it; from one offset later they would reach it.
    ASSERT_EQ(start + 1048577, state.bufferLimit);
    state.writePos = start + c.offset;
    state.bitAccu = c.accu;
    // A group flush takes a full accumulator of 32 bits, so pending applies to the final flush
    // alone.
    state.bitCount = c.finalFlush ? c.pending : 32;
    auto flush = [this, &c] {
        if (c.finalFlush)
            converter->flushFinalBits();
        else
            converter->flushBitGroup();
    };
    if (c.overflows) {
        EXPECT_EXIT(flush(), ::testing::ExitedWithCode(154), "^zorvc: Huffman Buffer Overflow!\n$");
        // The flush ran in the child, but this process still holds the position set above. The
        // state is static and outlives the converter, so it is rewound before the next test.
        converter->initHuffmanEncoderBufferState();
        return;
    }
    // The filler appears in no expected result, so bytes left over from earlier tests cannot pass
    // for written ones.
    std::memset(start + c.offset, 0xAA, 1048576 - static_cast<size_t>(c.offset));
    flush();
    EXPECT_EQ(start + c.offset + c.written.size(), state.writePos);
    EXPECT_EQ(c.written, Bytes(start + c.offset, state.writePos));
    EXPECT_LE(state.writePos, start + 1048576) << "nothing beyond the 1 MiB buffer";
    converter->initHuffmanEncoderBufferState();
}

// Bits sit at the top of the accumulator: 0xFE000000 with 7 pending is seven 1 bits, one padding
// bit makes 0xFF, and stuffing adds 00. Four 0xFF bytes double to eight and fill the buffer to its
// last byte.
INSTANTIATE_TEST_SUITE_P(
    Offsets, BufferEdges,
    ::testing::Values(
        BufferEdgeCase{"group at the last offset", false, 1048568, 0x12345678, 0, {0x12, 0x34, 0x56, 0x78}, false},
        BufferEdgeCase{"stuffed group at the last offset", false, 1048568, 0xFFFFFFFF, 0,
                       {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}, false},
        BufferEdgeCase{"group one past the last offset", false, 1048569, 0x12345678, 0, {}, true},
        BufferEdgeCase{"group at the buffer's end", false, 1048576, 0, 0, {}, true},
        BufferEdgeCase{"final bits at the last offset", true, 1048568, 0xFE000000, 7, {0xFF, 0x00}, false},
        BufferEdgeCase{"no final bits at the last offset", true, 1048568, 0, 0, {}, false},
        BufferEdgeCase{"final bits one past the last offset", true, 1048569, 0x80000000, 1, {}, true},
        BufferEdgeCase{"no final bits one past the last offset", true, 1048569, 0, 0, {}, true}),
    [](const ::testing::TestParamInfo<BufferEdgeCase>& info) {
        // Test names may hold only letters, digits and underscores, so "group at the buffer's end"
        // becomes group_at_the_buffer_s_end. Descriptions must stay distinct after this
        // replacement.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

}  // namespace
