/*
 * Checks the encoder's static Huffman tables, its zigzag maps and its class-wide bit-buffer state
 * against libjpeg's standard tables and hand-written values. The table tests go from the raw
 * count-and-symbol lists, through their padded joint copies, to the folded code words computed
 * from them. Tests read the folded words without building them, so they rely on that work being
 * done by the end of SetUp. Tables and buffer state are static and outlive a test, so a test that
 * alters them has to leave them usable for the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scan/ConverterTestSupport.h"
#include "scan/LibjpegSupport.h"

using namespace kelvarn_test;

namespace {

using Entry = ConverterProbe::HuffCodeTblEntry;

class EncoderTables : public ::testing::Test {
protected:
    // The receiver keeps this log's address. TearDown deletes the converter while the log, a
    // fixture member, still exists.
    ReceiverLog log;
    ConverterProbe* converter = nullptr;

    void SetUp() override
    {
        ::testing::internal::CaptureStderr();
        converter = new ConverterProbe(new RecordingJPEGReceiver(&log));
        ::testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        ::testing::internal::CaptureStderr();
        delete converter;
        ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(EncoderTables, DefaultTablesAreLibjpegsStandardTables)
{
    struct Case {
        StdTable which;
        const unsigned char* table;
        int size;
    } cases[] = {
        {StdTable::YDC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_DC,
         zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_DC_Size},
        {StdTable::YAC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_AC,
         zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_AC_Size},
        {StdTable::UVDC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_DC,
         zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_DC_Size},
        {StdTable::UVAC, zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_AC,
         zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_AC_Size},
    };
    for (const Case& c : cases) {
        const Bytes expected = libjpegStandardTable(c.which);
        // The size must match before the next line builds a range from it; a wrong size would read
        // past the table.
        ASSERT_EQ(static_cast<int>(expected.size()), c.size);
        EXPECT_EQ(expected, Bytes(c.table, c.table + c.size));
    }
}

TEST_F(EncoderTables, FoldedSourceTablesHoldTheSameTables)
{
    Bytes dc(ConverterProbe::HuffTbl_Y_UV_DC, ConverterProbe::HuffTbl_Y_UV_DC + 64);
    Bytes expectedDC = libjpegStandardTable(StdTable::YDC);
    const Bytes uvDC = libjpegStandardTable(StdTable::UVDC);
    expectedDC.insert(expectedDC.end(), uvDC.begin(), uvDC.end());
    // Each DC table is 16 counts plus 12 symbols, so the two fill 56 bytes and the last 8 must be
    // zero.
    expectedDC.resize(64, 0);
    EXPECT_EQ(expectedDC, dc);

    Bytes ac(ConverterProbe::HuffTbl_Y_UV_AC, ConverterProbe::HuffTbl_Y_UV_AC + 384);
    Bytes expectedAC = libjpegStandardTable(StdTable::YAC);
    const Bytes uvAC = libjpegStandardTable(StdTable::UVAC);
    expectedAC.insert(expectedAC.end(), uvAC.begin(), uvAC.end());
    // Each AC table is 16 counts plus 162 symbols: 356 bytes for both, then 28 zeros.
    expectedAC.resize(384, 0);
    EXPECT_EQ(expectedAC, ac);
}

TEST_F(EncoderTables, SelectedFoldedEntries)
{
    // The top five bits hold the total length and the rest the code, shifted left to leave room
    // for the value bits. Entry 4 is DC size 3: code 100 shifted by 3 is 0x20, and 3 + 3 = 6 bits
    // gives 0x30000000.
    const struct {
        int entry;
        Entry word;
    } cases[] = {
        {0, 0x2000000A},   {1, 0x10000000},   {4, 0x30000020},   {12, 0xA00FF000}, {15, 0x580007F9},
        {16, 0x18000000},  {175, 0xD3FFF800}, {176, 0x10000000}, {191, 0x500003FA}, {192, 0x18000002},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.word, ConverterProbe::Huff_Y_UV[c.entry]) << "entry " << c.entry;
    for (int unused : {13, 14, 189, 190})
        EXPECT_EQ(0u, ConverterProbe::Huff_Y_UV[unused]) << "entry " << unused;
}

// Every symbol of the four libjpeg tables, with the code libjpeg's canonical
// assignment gives it, sits in its slot with the right length.
TEST_F(EncoderTables, EveryEntryMatchesLibjpegsCodes)
{
    std::vector<bool> filled(352, false);
    for (int k = 0; k < 2; ++k) {
        for (bool isAC : {false, true}) {
            // The cast relies on StdTable numbering luminance before chrominance, and DC before AC
            // within each.
            const Bytes table = libjpegStandardTable(static_cast<StdTable>(2 * k + (isAC ? 1 : 0)));
            std::size_t next = 16;
            std::uint32_t code = 0;
            for (int length = 1; length <= 16; ++length) {
                for (int n = 0; n < table[length - 1]; ++n, ++code) {
                    const unsigned char symbol = table[next++];
                    const int extra = symbol & 0x0F;
                    // DC and AC share one block of 176 slots. AC symbols without value bits are
                    // only 0x00 and 0xF0, landing in slots 0 and 15, so DC sizes 0 to 11 fit in
                    // slots 1 to 12. AC symbol 0xFA (run 15, size 10) takes the last slot, 16 * 10
                    // + 15 = 175.
                    const int slot = 176 * k + (isAC ? 16 * extra + (symbol >> 4) : 1 + symbol);
                    const Entry expected = (code << extra) | static_cast<Entry>(length + extra) << 27;
                    EXPECT_EQ(expected, ConverterProbe::Huff_Y_UV[slot]) << "slot " << slot;
                    filled[slot] = true;
                }
                // Canonical codes continue from one length to the next with a zero bit appended,
                // even when a length has no codes.
                code <<= 1;
            }
        }
    }
    for (int slot = 0; slot < 352; ++slot) {
        if (!filled[slot]) {
            EXPECT_EQ(0u, ConverterProbe::Huff_Y_UV[slot]) << "slot " << slot;
        }
    }
}

TEST_F(EncoderTables, SecondCalculationChangesNothing)
{
    std::vector<Entry> before(ConverterProbe::Huff_Y_UV, ConverterProbe::Huff_Y_UV + 352);
    ConverterProbe::calcFoldedHuffTables();
    EXPECT_EQ(before, std::vector<Entry>(ConverterProbe::Huff_Y_UV, ConverterProbe::Huff_Y_UV + 352));

    // Rebuilt from scratch, the tables come out the same.
    std::memset(ConverterProbe::Huff_Y_UV, 0, sizeof ConverterProbe::Huff_Y_UV);
    // The flag reads opposite to its name: it is true once the tables are built. Clearing it makes
    // the next call fill the zeroed table again.
    ConverterProbe::firstcall = false;
    ConverterProbe::calcFoldedHuffTables();
    EXPECT_TRUE(ConverterProbe::firstcall);
    EXPECT_EQ(before, std::vector<Entry>(ConverterProbe::Huff_Y_UV, ConverterProbe::Huff_Y_UV + 352));
}

TEST_F(EncoderTables, BufferStateInitAndReset)
{
    auto& state = ConverterProbe::HuffmanBufferState;
    EXPECT_EQ(converter->encoderBuffer, state.bufferStart);
    // The limit lies one byte beyond 1 MiB (1048576) from the start.
    EXPECT_EQ(1048577, state.bufferLimit - state.bufferStart);
    EXPECT_EQ(state.bufferStart, state.writePos);
    EXPECT_EQ(0, state.bitCount);
    EXPECT_EQ(0u, state.bitAccu);

    unsigned char* const limit = state.bufferLimit;
    // Disturb every field that the reset has to restore, so that stale values would show.
    state.writePos += 100;
    state.bitAccu = 0xA0000000;
    state.bitCount = 3;
    converter->initHuffmanEncoderBufferState();
    EXPECT_EQ(converter->encoderBuffer, state.writePos);
    EXPECT_EQ(converter->encoderBuffer, state.bufferStart);
    EXPECT_EQ(limit, state.bufferLimit);
    EXPECT_EQ(0, state.bitCount);
    EXPECT_EQ(0u, state.bitAccu);
}

// The buffer state is class-wide: a converter made later points it at its
// own buffer, and each converter's reset must point it back at its own,
// limit included, or the next frame would be bounded by the other's end.
TEST_F(EncoderTables, ResetBoundsTheStateByThisConvertersOwnBuffer)
{
    auto& state = ConverterProbe::HuffmanBufferState;
    zorvcConverterOptions larger;
    larger.encoderBufferBytes = 4u << 20;
    ReceiverLog otherLog;
    ::testing::internal::CaptureStderr();
    ConverterProbe* other = new ConverterProbe(new RecordingJPEGReceiver(&otherLog), larger);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(other->encoderBuffer + (4u << 20) + 1, state.bufferLimit);
    converter->initHuffmanEncoderBufferState();
    EXPECT_EQ(converter->encoderBuffer, state.bufferStart);
    EXPECT_EQ(converter->encoderBuffer + 1048577, state.bufferLimit);
    other->initHuffmanEncoderBufferState();
    EXPECT_EQ(other->encoderBuffer + (4u << 20) + 1, state.bufferLimit);
    ::testing::internal::CaptureStderr();
    delete other;
    ::testing::internal::GetCapturedStderr();
    // The state was last pointed at the deleted converter's buffer; bring it back to the one still
    // alive.
    converter->initHuffmanEncoderBufferState();
}

TEST_F(EncoderTables, ZigZagMapsAreInverse)
{
    const int head[] = {0, 1, 8, 16, 9, 2, 3, 10};
    const int tail[] = {61, 54, 47, 55, 62, 63};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(head[k], ConverterProbe::ZigZagMap[k]);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(tail[k], ConverterProbe::ZigZagMap[58 + k]);
    const int storeHead[] = {0, 1, 5, 6, 14, 15, 27, 28};
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(storeHead[n], ConverterProbe::ZigZag_StoreMap[n]);
    // ZigZagMap turns a zigzag position into a block index and ZigZag_StoreMap turns it back:
    // position 2 gives index 8, and index 8 gives 2. Passing for all 64 positions also proves that
    // no index occurs twice.
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(k, ConverterProbe::ZigZag_StoreMap[ConverterProbe::ZigZagMap[k]]);
}

}  // namespace
