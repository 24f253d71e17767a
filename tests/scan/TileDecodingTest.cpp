#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <climits>
#include <functional>
#include <map>
#include <random>
#include <unistd.h>

#include "scan/DecoderFixture.h"
#include "scan/decode/zorvcTileBitmap.h"

using namespace kelvarn_test;

namespace {

using TileDecoding = DecoderFixture;
using C = ScanBits::Component;

TEST_F(TileDecoding, WithoutBitmapEveryTileIsDecoded)
{
    ScanBits bits;
    for (int t = 0; t < 6; ++t)
        bits.emptyTile(t + 1, 0, 0, 0, -t, 2 * t);
    Bytes scan = bits.finish();
    EXPECT_EQ("zorvc: JPG converter : reallocated coeff buffer\n", sweep(frameOf(3, 2, scan)));
    EXPECT_EQ(6, backEnd.tiles);
    EXPECT_EQ(0, backEnd.errors);
    EXPECT_EQ(0, backEnd.pixelTargetRequests);
    int y = 0, cb = 0, cr = 0;
    for (int t = 0; t < 6; ++t) {
        y += t + 1;
        cb += -t;
        cr += 2 * t;
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(y, converter->coeff(t, b, 0)) << "tile " << t << " block " << b;
        EXPECT_EQ(cb, converter->coeff(t, 4, 0));
        EXPECT_EQ(cr, converter->coeff(t, 5, 0));
    }
    EXPECT_EQ(1, log.endFrames);
}

struct BitmapCase {
    const char* name;
    int tilesX;
    int tilesY;
    Bytes bitmap;          // the bytes handed over
    int bitmapLength;      // tileBitsLength
    std::vector<int> present;
};

class BitmapWalk : public DecoderFixture, public ::testing::WithParamInterface<BitmapCase> {};

TEST_P(BitmapWalk, DecodesExactlyTheMarkedTiles)
{
    const BitmapCase& c = GetParam();
    const int tiles = c.tilesX * c.tilesY;
    allocateStore(c.tilesX, c.tilesY);
    for (int t = 0; t < tiles; ++t)
        markTile(t, 5);
    ScanBits bits;
    for (size_t n = 0; n < c.present.size(); ++n)
        bits.emptyTile(static_cast<int>(n) + 1);  // luminance DC of the n-th decoded tile: 1 + ... + (n+1)
    Bytes scan = bits.finish();
    Bytes bitmap = c.bitmap;
    Frame frame = frameOf(c.tilesX, c.tilesY, scan, &bitmap);
    frame.tileBitsLength = c.bitmapLength;
    sweep(frame);
    EXPECT_EQ(0, backEnd.errors);
    EXPECT_EQ(static_cast<int>(c.present.size()), backEnd.tiles);
    EXPECT_EQ(2, log.endFrames);
    int dc = 0;
    size_t n = 0;
    for (int t = 0; t < tiles; ++t) {
        if (n < c.present.size() && c.present[n] == t) {
            dc += static_cast<int>(++n);
            EXPECT_EQ(dc, converter->coeff(t, 0, 0)) << "tile " << t;
            EXPECT_EQ(0, converter->coeff(t, 0, 1)) << "tile " << t;
        } else {
            EXPECT_TRUE(tileIsMarked(t, 5)) << "tile " << t << " should be untouched";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitmapWalk,
    ::testing::Values(
        // 1010 0100: the two lowest bits lie beyond the six tiles.
        BitmapCase{"ThreeByTwo", 3, 2, {0xA4}, 1, {0, 2, 5}},
        BitmapCase{"ThreeByTwoIgnoresSpareBits", 3, 2, {0xA7}, 1, {0, 2, 5}},
        // Rows do not start new bytes: row 1 begins at bit 0x04.
        BitmapCase{"FivePerRow", 5, 2, {0x04, 0x00}, 2, {5}},
        BitmapCase{"FivePerRowSecondByte", 5, 2, {0x01, 0x80}, 2, {7, 8}},
        BitmapCase{"AllZero", 4, 3, {0x00, 0x00}, 2, {}},
        // Bits beyond the bytes the tile-map comment holds count as 0.
        BitmapCase{"ShortBitmap", 3, 3, {0xFF, 0xFF}, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        BitmapCase{"EmptyBitmap", 2, 2, {0xFF}, 0, {}},
        // Whole bytes without a carried tile are passed over.
        BitmapCase{"AfterZeroBytes", 5, 5, {0x00, 0x00, 0x40, 0x80}, 4, {17, 24}},
        BitmapCase{"LastTileOfAByteThenZeroBytes", 5, 4, {0x01, 0x00, 0x10}, 3, {7, 19}},
        BitmapCase{"ZeroBytesThenOnlySpareBits", 5, 4, {0x00, 0x00, 0x0F}, 3, {}},
        BitmapCase{"ZeroBytesThenTheBitmapEnds", 4, 4, {0x00, 0x01}, 1, {}}),
    [](const ::testing::TestParamInfo<BitmapCase>& info) { return info.param.name; });

// The walk takes eight bytes at a time while eight are left: against a
// bit-by-bit reading, on sparse and dense random bitmaps of every length
// up to 40 bytes, each shorter than its picture, as long, and longer. The
// bytes after the bitmap are all ones, and must not count.
TEST(TileBitmap, FindsEachCarriedTileAsABitByBitReadingDoes)
{
    std::mt19937 rng(21);
    for (size_t length = 0; length <= 40; ++length) {
        for (const unsigned int oneIn : {1u, 3u, 60u, 500u}) {
            Bytes bits(length, 0);
            bits.resize(length + 8, 0xFF);
            for (size_t n = 0; n < 8 * length; ++n)
                if (rng() % oneIn == 0)
                    bits[n / 8] = static_cast<unsigned char>(bits[n / 8] | 0x80u >> (n % 8));
            const zorvcTileBitmap bitmap(bits.data(), static_cast<int>(length));
            for (const size_t tiles : {8 * length / 2 + 3, 8 * length, 8 * length + 13}) {
                auto carried = [&](size_t tile) { return tile / 8 < length && (bits[tile / 8] & 0x80u >> (tile % 8)) != 0; };
                for (size_t from = 0; from <= tiles; ++from) {
                    size_t expected = from;
                    while (expected < tiles && !carried(expected))
                        ++expected;
                    ASSERT_EQ(expected, bitmap.nextCarried(from, tiles))
                        << length << " bytes, " << tiles << " tiles, from " << from;
                }
            }
        }
    }
}

TEST_F(TileDecoding, DCPredictionRunsThroughPresentTilesOnly)
{
    allocateStore(3, 1);
    ScanBits bits;
    bits.emptyTile(10, 1, 1, 1, 5, -5).emptyTile(1, 0, 0, 0, 2, -2);
    Bytes scan = bits.finish();
    Bytes bitmap{0xA0};  // tiles 0 and 2
    sweep(frameOf(3, 1, scan, &bitmap));
    ASSERT_EQ(2, backEnd.tiles);
    // First blocks of each component are predicted from 0.
    const int tile0[6] = {10, 11, 12, 13, 5, -5};
    const int tile2[6] = {14, 14, 14, 14, 7, -7};
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(tile0[b], converter->coeff(0, b, 0)) << b;
        EXPECT_EQ(tile2[b], converter->coeff(2, b, 0)) << b;
        EXPECT_EQ(0, converter->coeff(1, b, 0));  // never received: all zero
    }
    // The predictors restart with every frame.
    sweep(frameOf(3, 1, scan, &bitmap));
    EXPECT_EQ(10, converter->coeff(0, 0, 0));
    EXPECT_EQ(14, converter->coeff(2, 0, 0));
}

// The DC sum wraps modulo 2^16. Checked in a frame that fails after the
// decoding, so the encoder never sees the out-of-range differences.
TEST_F(TileDecoding, DCSumWrapsToSixteenBits)
{
    ScanBits bits;
    for (int t = 0; t < 5; ++t)
        bits.emptyTile(2047, 2047, 2047, 2047);
    bits.dc(C::Luma, 0).ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).zrl(C::Luma);
    Bytes scan = bits.finish();
    EXPECT_EQ("zorvc: JPG converter : reallocated coeff buffer\nzorvc: too many AC coeffs!\n",
              sweep(frameOf(6, 1, scan)));
    ASSERT_EQ(5, backEnd.tiles);
    for (int j = 0; j < 20; ++j) {
        const int expected = static_cast<std::int16_t>(static_cast<std::uint16_t>((j + 1) * 2047));
        EXPECT_EQ(expected, converter->coeff(j / 4, j % 4, 0)) << "block " << j;
    }
    EXPECT_EQ(-30737, converter->coeff(4, 0, 0));
}

struct ExtendCase {
    int size;
    const char* bits;
    int value;
};

class Extend : public DecoderFixture, public ::testing::WithParamInterface<ExtendCase> {};

TEST_P(Extend, DecodesAdditionalBits)
{
    ScanBits bits;
    bits.bits(GetParam().bits).bits("0000000");
    Bytes data = bits.segment();
    converter->scanBytePtr = data.data();
    converter->scanBitMask = 0x80;
    converter->scanBytesLeft = static_cast<int>(data.size());
    const int* result = converter->consumeAdditionalBits(GetParam().size);
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(&converter->additionalBitsValue, result);
    EXPECT_EQ(GetParam().value, *result);
}

INSTANTIATE_TEST_SUITE_P(Values, Extend,
                         ::testing::Values(ExtendCase{1, "1", 1}, ExtendCase{1, "0", -1}, ExtendCase{2, "00", -3},
                                           ExtendCase{2, "01", -2}, ExtendCase{2, "10", 2}, ExtendCase{2, "11", 3},
                                           ExtendCase{3, "011", -4}, ExtendCase{3, "100", 4},
                                           ExtendCase{10, "1111111111", 1023}, ExtendCase{10, "0000000000", -1023},
                                           ExtendCase{11, "10000000000", 1024}, ExtendCase{11, "00000000000", -2047},
                                           ExtendCase{11, "11111111111", 2047}, ExtendCase{11, "01111111111", -1024},
                                           ExtendCase{15, "100000000000000", 16384},
                                           ExtendCase{15, "000000000000000", -32767}));

TEST_F(TileDecoding, AdditionalBitsRunningOutGiveNull)
{
    unsigned char data[1] = {0xAA};
    converter->scanBytePtr = data;
    converter->scanBitMask = 0x80;
    converter->scanBytesLeft = 0;
    EXPECT_EQ(nullptr, converter->consumeAdditionalBits(3));
    converter->scanBytesLeft = 1;
    EXPECT_EQ(nullptr, converter->consumeAdditionalBits(11));  // 8 bits are all there is
    EXPECT_EQ(0, converter->scanBytesLeft);
}

// Block 0 of a single tile coded by the case, the other blocks empty; the
// DC of block 1 (difference 3) shows the next code was read from the
// right place.
struct BlockCase {
    const char* name;
    std::function<void(ScanBits&)> code;
    std::map<int, int> zigzagValues;  // the rest is 0
};

class BlockDecoding : public DecoderFixture, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockDecoding, StoresEveryCoefficient)
{
    allocateStore(1, 1);
    markTile(0, 9);
    ScanBits bits;
    bits.dc(C::Luma, 7);
    GetParam().code(bits);
    bits.emptyBlock(C::Luma, 3).emptyBlock(C::Luma).emptyBlock(C::Luma).emptyBlock(C::Chroma).emptyBlock(C::Chroma);
    Bytes scan = bits.finish();
    sweep(frameOf(1, 1, scan));
    ASSERT_EQ(0, backEnd.errors);
    ASSERT_EQ(1, backEnd.tiles);
    EXPECT_EQ(7, converter->coeff(0, 0, 0));
    for (int k = 1; k < 64; ++k) {
        const auto it = GetParam().zigzagValues.find(k);
        const int expected = it == GetParam().zigzagValues.end() ? 0 : it->second;
        EXPECT_EQ(expected, converter->coeff(0, 0, ConverterProbe::ZigZagMap[k])) << "zigzag " << k;
    }
    EXPECT_EQ(10, converter->coeff(0, 1, 0));
    for (int i = 1; i < 64; ++i)
        EXPECT_EQ(0, converter->coeff(0, 5, i));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockDecoding,
    ::testing::Values(
        BlockCase{"EndOfBlockRightAfterDC", [](ScanBits& b) { b.eob(C::Luma); }, {}},
        BlockCase{"ValuesAndEndOfBlock", [](ScanBits& b) { b.ac(C::Luma, 0, -1).ac(C::Luma, 2, 1023).eob(C::Luma); },
                  {{1, -1}, {4, 1023}}},
        BlockCase{"SixteenZerosAsZRL", [](ScanBits& b) { b.zrl(C::Luma).ac(C::Luma, 0, 1).eob(C::Luma); }, {{17, 1}}},
        BlockCase{"FifteenZeros", [](ScanBits& b) { b.ac(C::Luma, 15, 2).eob(C::Luma); }, {{16, 2}}},
        BlockCase{"FortyZeros", [](ScanBits& b) { b.zrl(C::Luma).zrl(C::Luma).ac(C::Luma, 8, -3).eob(C::Luma); },
                  {{41, -3}}},
        BlockCase{"Position63EndsWithoutEOB",
                  [](ScanBits& b) { b.ac(C::Luma, 0, 5).zrl(C::Luma).zrl(C::Luma).zrl(C::Luma).ac(C::Luma, 13, -1023); },
                  {{1, 5}, {63, -1023}}},
        BlockCase{"ZRLFillingTheLastSixteen",
                  [](ScanBits& b) { b.ac(C::Luma, 0, 1).zrl(C::Luma).zrl(C::Luma).ac(C::Luma, 13, 4).zrl(C::Luma); },
                  {{1, 1}, {47, 4}}},
        BlockCase{"EveryPosition",
                  [](ScanBits& b) {
                      for (int k = 1; k < 64; ++k)
                          b.ac(C::Luma, 0, k % 2 ? k : -k);
                  },
                  [] {
                      std::map<int, int> m;
                      for (int k = 1; k < 64; ++k)
                          m[k] = k % 2 ? k : -k;
                      return m;
                  }()}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

TEST_F(TileDecoding, StuffedFFReadsAsEightOneBits)
{
    ScanBits bits;
    bits.dc(C::Luma, 1500);  // code 111111110: the first byte is FF
    bits.eob(C::Luma).emptyBlock(C::Luma).emptyBlock(C::Luma).emptyBlock(C::Luma);
    bits.emptyBlock(C::Chroma, -1500).emptyBlock(C::Chroma, 3);
    Bytes scan = bits.finish();
    ASSERT_EQ(0xFF, scan[0]);
    ASSERT_EQ(0x00, scan[1]);
    sweep(frameOf(1, 1, scan));
    ASSERT_EQ(0, backEnd.errors);
    EXPECT_EQ(1500, converter->coeff(0, 0, 0));
    EXPECT_EQ(1500, converter->coeff(0, 3, 0));
    EXPECT_EQ(-1500, converter->coeff(0, 4, 0));
    EXPECT_EQ(3, converter->coeff(0, 5, 0));
}

struct FailureCase {
    const char* name;
    Bytes scan;   // taken as it stands: no EOI behind it
    const char* line;
};

class RecoverableFailure : public DecoderFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RecoverableFailure, ReportsAndEmitsNothing)
{
    allocateStore(1, 1);
    backEnd = RecordingDecoderBackEnd();
    const int framesBefore = log.beginFrames;
    Bytes scan = GetParam().scan;
    EXPECT_EQ(GetParam().line, sweep(frameOf(1, 1, scan)));
    EXPECT_EQ(1, backEnd.errors);
    EXPECT_EQ(0, backEnd.tiles);
    EXPECT_EQ(framesBefore, log.beginFrames);
    EXPECT_NE(nullptr, converter->CoeffBuffer);
    EXPECT_EQ(1, converter->coeffBufferTilesX);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverableFailure,
    ::testing::Values(
        // 010 1 1010: block 0 complete, nothing left for block 1.
        FailureCase{"DCCode", {0x5A}, "zorvc: JPG converter : 1) huffman_leaf_node DC == NULL\n"},
        // block 0, then DC size 6 (1110) with 4 of its 6 bits.
        FailureCase{"DCAdditionalBits", {0x5A, 0xEA}, "zorvc: JPG converter : Return val consumeAdditionalBits() == NULL\n"},
        // 00 | 00 1 (AC +1) | 111 and the data end inside the next code.
        FailureCase{"ACCode", {0x0F}, "zorvc: JPG converter : 2)huffman_leaf_node AC == NULL\n"},
        // 00 | 1011 (AC size 4) with 2 of its 4 bits.
        FailureCase{"ACAdditionalBits", {0x2D}, "zorvc: JPG converter : return val consumeAdditionalBits() == NULL\n"},
        FailureCase{"EmptyScan", {}, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(TileDecoding, AcRunBeyondTheBlockIsReported)
{
    struct Case {
        const char* name;
        std::function<void(ScanBits&)> code;
    } cases[] = {
        {"ZRL with 15 left", [](ScanBits& b) { b.ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).zrl(C::Luma); }},
        {"run of 15 with 15 left", [](ScanBits& b) { b.ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).ac(C::Luma, 15, 1); }},
    };
    allocateStore(1, 1);
    for (const Case& c : cases) {
        backEnd = RecordingDecoderBackEnd();
        ScanBits bits;
        bits.dc(C::Luma, 1);
        c.code(bits);
        bits.eob(C::Luma);
        Bytes scan = bits.finish();
        EXPECT_EQ("zorvc: too many AC coeffs!\n", sweep(frameOf(1, 1, scan))) << c.name;
        EXPECT_EQ(1, backEnd.errors) << c.name;
        EXPECT_EQ(1, log.beginFrames) << c.name;  // only the allocating frame
    }
}

TEST_F(TileDecoding, NullScanIsAnErrorWithoutStatusLine)
{
    Bytes none;
    Frame frame = frameOf(1, 1, none);
    frame.scanBytes = nullptr;
    frame.scanLength = 10;
    EXPECT_EQ("zorvc: JPG converter : reallocated coeff buffer\n", sweep(frame));
    EXPECT_EQ(1, backEnd.errors);
    EXPECT_EQ(0, log.beginFrames);
}

TEST_F(TileDecoding, UnallocatableStoreIsReportedAndRetried)
{
    Bytes scan = ScanBits().emptyTile().finish();
    const struct {
        int tilesX;
        int tilesY;
    } impossible[] = {{INT_MAX, INT_MAX}, {-1, 4}, {-2, -3}};
    for (const auto& size : impossible) {
        backEnd = RecordingDecoderBackEnd();
        Frame frame = frameOf(1, 1, scan);
        frame.tilesX = size.tilesX;
        frame.tilesY = size.tilesY;
        EXPECT_EQ("zorvc: JPG converter : reallocated coeff buffer failed!\n"
                  "zorvc: JPG converter : CoeffBuffer == NULL!\n",
                  sweep(frame));
        EXPECT_EQ(1, backEnd.errors);
        EXPECT_EQ(nullptr, converter->CoeffBuffer);
        EXPECT_EQ(0, converter->coeffBufferTilesX);
        EXPECT_EQ(0, converter->coeffBufferTilesY);
    }
    // A 0 x 0 frame now matches the empty store: no new allocation.
    backEnd = RecordingDecoderBackEnd();
    Frame empty = frameOf(0, 0, scan);
    EXPECT_EQ("zorvc: JPG converter : CoeffBuffer == NULL!\n", sweep(empty));
    EXPECT_EQ(1, backEnd.errors);
    // The next real frame allocates again.
    EXPECT_EQ("zorvc: JPG converter : reallocated coeff buffer\n", sweep(frameOf(1, 1, scan)));
    EXPECT_EQ(1, backEnd.tiles);
    EXPECT_EQ(1, log.endFrames);
}

TEST_F(TileDecoding, StoreFollowsTheTileCounts)
{
    Bytes scan = ScanBits().emptyTile(42).finish();
    EXPECT_EQ("zorvc: JPG converter : reallocated coeff buffer\n", sweep(frameOf(1, 1, scan)));
    ASSERT_EQ(42, converter->coeff(0, 0, 0));

    // A new pixel size with the same tile counts keeps the store.
    Bytes none{0xFF, 0xD9};
    Bytes bitmap{0x00};
    Frame resized = frameOf(1, 1, none, &bitmap);
    resized.width = 10;
    resized.height = 3;
    EXPECT_EQ("", sweep(resized));
    EXPECT_EQ(42, converter->coeff(0, 0, 0));

    // Other tile counts start from a new, zeroed store.
    Bytes bitmap2{0x00};
    EXPECT_EQ("zorvc: JPG converter : reallocated coeff buffer\n", sweep(frameOf(1, 2, none, &bitmap2)));
    EXPECT_EQ(1, converter->coeffBufferTilesX);
    EXPECT_EQ(2, converter->coeffBufferTilesY);
    EXPECT_TRUE(tileIsMarked(0, 0));
    EXPECT_TRUE(tileIsMarked(1, 0));
    EXPECT_EQ(3, log.endFrames);
}

TEST_F(TileDecoding, ZeroTilePictureEmitsAnEmptyScan)
{
    Bytes scan{0xFF, 0xD9};
    sweep(frameOf(0, 3, scan));
    EXPECT_EQ(0, backEnd.errors);
    ASSERT_EQ(1, log.endFrames);
    EXPECT_TRUE(log.rows[16].empty());
}

// A failed frame keeps what it decoded before the failure; the next good
// frame's JPEG shows it. Checked through libjpeg-turbo's decoding.
TEST_F(TileDecoding, PartialUpdatesAppearInTheNextGoodFrame)
{
    allocateStore(2, 1);
    markTile(0, 4);
    markTile(1, 4);
    ScanBits bits;
    bits.emptyTile(10, 1, 2, 3, 4, 5);                              // tile 0 complete
    bits.emptyBlock(C::Luma, 1).emptyBlock(C::Luma, 1);             // tile 1, blocks 0 and 1
    bits.dc(C::Luma, 1).ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).ac(C::Luma, 15, 1).zrl(C::Luma);  // fails
    Bytes scan = bits.finish();
    EXPECT_EQ("zorvc: too many AC coeffs!\n", sweep(frameOf(2, 1, scan)));
    EXPECT_EQ(1, backEnd.tiles);
    EXPECT_EQ(1, log.endFrames);

    Bytes none{0xFF, 0xD9};
    Bytes bitmap{0x00};
    sweep(frameOf(2, 1, none, &bitmap));
    ASSERT_EQ(2, log.endFrames);
    DecodedJpeg decoded;
    std::string error;
    ASSERT_TRUE(libjpegReadCoefficients(lastJpeg(), &decoded, &error)) << error;
    const int tile0DC[6] = {10, 11, 13, 16, 4, 5};
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(tile0DC[b], decoded.image.at(0, b, 0)) << b;
        EXPECT_EQ(0, decoded.image.at(0, b, 1)) << b;
    }
    EXPECT_EQ(17, decoded.image.at(1, 0, 0));
    EXPECT_EQ(18, decoded.image.at(1, 1, 0));
    EXPECT_EQ(0, decoded.image.at(1, 1, 1));
    EXPECT_EQ(19, decoded.image.at(1, 2, 0));  // the failing block's DC was written
    EXPECT_EQ(1, decoded.image.at(1, 2, ConverterProbe::ZigZagMap[16]));
    for (int b = 3; b < 6; ++b)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(4, decoded.image.at(1, b, i)) << "block " << b << " index " << i;
}

using TileDecodingDeathTest = DecoderFixture;

TEST_F(TileDecodingDeathTest, InvalidCodewordGoesToStdoutAndExits)
{
    Bytes scan = ScanBits().dc(C::Luma, 0).bits(std::string(17, '1')).finish();
    Frame frame = frameOf(1, 1, scan);
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            converter->performScanSweep(&frame);
        },
        ::testing::ExitedWithCode(154), " !!! invalid codeword !!!\n$");
    EXPECT_EXIT(converter->performScanSweep(&frame), ::testing::ExitedWithCode(154),
                ::testing::Not(::testing::HasSubstr("invalid codeword")));
}

TEST_F(TileDecodingDeathTest, ScanRunningIntoItsEOIEnds)
{
    // Block 0, then block 1's DC; its AC walk reads the FF of the EOI.
    Bytes scan{0x28, 0xFF, 0xD9};
    Frame frame = frameOf(1, 1, scan);
    EXPECT_EXIT(converter->performScanSweep(&frame), ::testing::ExitedWithCode(154),
                "zorvc: JPG converter : reallocated coeff buffer\nzorvc: unexpected marker encountered!\n$");
}

TEST_F(TileDecodingDeathTest, FFAsLastScanByteEnds)
{
    Bytes scan{0x28, 0xFF};
    Frame frame = frameOf(1, 1, scan);
    EXPECT_EXIT(converter->performScanSweep(&frame), ::testing::ExitedWithCode(154), "zorvc: not more scan bytes!\n$");
}

TEST_F(TileDecodingDeathTest, ShortScanEndsWithoutJPEG)
{
    // Two tiles coded, three present: the third reads into padding and EOI.
    ReceiverLog traced;
    delete converter;
    ::testing::internal::CaptureStderr();
    converter = new ConverterProbe(new RecordingJPEGReceiver(&traced, true));
    ::testing::internal::GetCapturedStderr();
    converter->setBackEnd(&backEnd);
    Bytes scan = ScanBits().emptyTile().emptyTile().finish();
    Frame frame = frameOf(3, 1, scan);
    EXPECT_EXIT(converter->performScanSweep(&frame), ::testing::ExitedWithCode(154),
                ::testing::AllOf(::testing::HasSubstr("zorvc: unexpected marker encountered!"),
                                 ::testing::Not(::testing::HasSubstr("[begin]"))));
}

}  // namespace
