// The pieces the converter's fast paths are made of: the lookup tables
// flattened from the decoding trees, the bit packer and the stuffing scan
// writer, and the tile code cache.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scan/LibjpegSupport.h"
#include "scan/encode/zorvcBitPacker.h"
#include "scan/decode/zorvcHuffmanLookupTable.h"
#include "scan/zorvcHuffmanTree.h"
#include "scan/encode/zorvcStuffedScanWriter.h"
#include "scan/incremental/zorvcTileCodeCache.h"

using namespace kelvarn_test;

namespace {

using Lookup = zorvcHuffmanLookupTable;
constexpr int K = Lookup::maxLookaheadBits;

// The canonical codes of a DHT table body: (symbol, length, code).
struct Code {
    unsigned char symbol;
    int length;
    unsigned int code;
};

std::vector<Code> canonicalCodes(const Bytes& table)
{
    std::vector<Code> codes;
    unsigned int code = 0;
    size_t next = 16;
    for (int length = 1; length <= 16; ++length) {
        for (int n = 0; n < table[static_cast<size_t>(length - 1)]; ++n)
            codes.push_back({table[next++], length, code++});
        code <<= 1;
    }
    return codes;
}

class LookupFromStandardTable : public ::testing::TestWithParam<StdTable> {};

// Every code of up to K bits is found under every K-bit pattern it begins;
// every other pattern (a longer code's prefix, or no code at all) has no
// entry and goes to the tree walk.
TEST_P(LookupFromStandardTable, HoldsExactlyTheShortCodes)
{
    const Bytes table = libjpegStandardTable(GetParam());
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
  for (const int K : {9, 11, Lookup::maxLookaheadBits}) {
    SCOPED_TRACE(K);
    Lookup lookup;
    lookup.buildFromTree(tree.getRoot(), K);
    ASSERT_EQ(K, lookup.lookaheadBits());

    std::vector<int> expectedSymbol(1u << K, -1);
    std::vector<int> expectedLength(1u << K, 0);
    for (const Code& c : canonicalCodes(table)) {
        if (c.length > K)
            continue;
        const unsigned int first = c.code << (K - c.length);
        for (unsigned int rest = 0; rest < (1u << (K - c.length)); ++rest) {
            expectedSymbol[first | rest] = c.symbol;
            expectedLength[first | rest] = c.length;
        }
    }
    int entries = 0;
    for (unsigned int bits = 0; bits < (1u << K); ++bits) {
        const Lookup::Entry entry = lookup.lookup(bits);
        if (expectedSymbol[bits] < 0) {
            EXPECT_EQ(0, entry) << "pattern " << bits;
            continue;
        }
        ++entries;
        ASSERT_NE(0, entry) << "pattern " << bits;
        EXPECT_EQ(expectedSymbol[bits], Lookup::symbol(entry)) << "pattern " << bits;
        EXPECT_EQ(expectedLength[bits], Lookup::codeLength(entry)) << "pattern " << bits;
        // The value comes with the entry exactly when its bits fit too.
        const int size = expectedSymbol[bits] & 0x0F;
        const int length = expectedLength[bits];
        ASSERT_EQ(length + size <= K, Lookup::hasValue(entry)) << "pattern " << bits;
        if (Lookup::hasValue(entry)) {
            const int raw = size == 0 ? 0 : static_cast<int>(bits >> (K - length - size)) & ((1 << size) - 1);
            const int extended = size == 0 ? 0 : raw >= (1 << (size - 1)) ? raw : raw - (1 << size) + 1;
            EXPECT_EQ(extended, Lookup::value(entry)) << "pattern " << bits;
            EXPECT_EQ(length + size, Lookup::bitsTaken(entry)) << "pattern " << bits;
        }
    }
    EXPECT_GT(entries, 0);
    // The same entries for the same bits at the start of a 64-bit word.
    for (unsigned int bits = 0; bits < (1u << K); ++bits)
        ASSERT_EQ(lookup.lookup(bits), lookup.lookupLeftAligned(static_cast<std::uint64_t>(bits) << (64 - K)));
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, LookupFromStandardTable,
                         ::testing::Values(StdTable::YDC, StdTable::YAC, StdTable::UVDC, StdTable::UVAC));

TEST(HuffmanLookupTable, AllOnesLeadIntoTheGroundAndHaveNoEntry)
{
    const Bytes table = libjpegStandardTable(StdTable::YAC);
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
    Lookup lookup;
    lookup.buildFromTree(tree.getRoot());
    EXPECT_EQ(0, lookup.lookup((1u << K) - 1));
    // 1010 is end of block, whatever follows.
    const Lookup::Entry eob = lookup.lookup(0xAu << (K - 4));
    EXPECT_EQ(0x00, Lookup::symbol(eob));
    EXPECT_EQ(4, Lookup::codeLength(eob));
}

TEST(HuffmanLookupTable, TreeWithoutCodesGivesNoEntries)
{
    const Bytes empty(16, 0);
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(empty.data(), 16));
    Lookup lookup;
    lookup.buildFromTree(tree.getRoot());
    for (unsigned int bits = 0; bits < (1u << K); ++bits)
        ASSERT_EQ(0, lookup.lookup(bits)) << bits;
}

// ---------------------------------------------------------------------------
// Bit packer and stuffing writer, against a bit string kept as text.

std::string bitText(std::uint32_t bits, int length)
{
    std::string text;
    for (int n = length - 1; n >= 0; --n)
        text += ((bits >> n) & 1u) ? '1' : '0';
    return text;
}

// The bytes of a bit string, padded with `pad`, each 0xFF followed by 0x00
// when stuffing.
Bytes bytesOf(const std::string& text, char pad, bool stuff)
{
    std::string padded = text;
    while (padded.size() % 8 != 0)
        padded += pad;
    Bytes bytes;
    for (size_t n = 0; n < padded.size(); n += 8) {
        const unsigned char byte = static_cast<unsigned char>(std::stoi(padded.substr(n, 8), nullptr, 2));
        bytes.push_back(byte);
        if (stuff && byte == 0xFF)
            bytes.push_back(0x00);
    }
    return bytes;
}

TEST(BitPacker, PacksBitStringsMostSignificantFirstWithZeroPadding)
{
    std::mt19937 rng(1);
    for (int round = 0; round < 200; ++round) {
        std::vector<unsigned char> out(512, 0xAA);
        zorvcBitPacker packer(out.data());
        std::string text;
        const int pieces = static_cast<int>(rng() % 40);
        for (int n = 0; n < pieces; ++n) {
            const int length = static_cast<int>(rng() % 33);
            const std::uint32_t bits = length == 0 ? 0 : static_cast<std::uint32_t>(rng()) >> (32 - length);
            packer.put(bits, length);
            text += bitText(bits, length);
        }
        EXPECT_EQ(static_cast<int>(text.size()), packer.bitsPut());
        unsigned char* end = packer.finish();
        EXPECT_EQ(bytesOf(text, '0', false), Bytes(out.data(), end)) << text;
    }
}

TEST(StuffedScanWriter, StuffsEveryFFAndPadsWithOnes)
{
    std::mt19937 rng(2);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> out(2048);
        zorvcStuffedScanWriter writer(out.data(), out.data() + out.size() - 32);
        std::string text;
        const int pieces = static_cast<int>(rng() % 60);
        for (int n = 0; n < pieces; ++n) {
            const int length = static_cast<int>(rng() % 33);
            // Mostly 1 bits, so that plenty of bytes are 0xFF.
            std::uint32_t bits = static_cast<std::uint32_t>(rng()) | static_cast<std::uint32_t>(rng());
            bits = length == 0 ? 0 : bits >> (32 - length);
            writer.put(bits, length);
            text += bitText(bits, length);
        }
        writer.finish();
        EXPECT_FALSE(writer.hasOverflowed());
        EXPECT_EQ(bytesOf(text, '1', true), Bytes(out.data(), writer.end())) << text;
    }
}

TEST(StuffedScanWriter, CopiesPackedBitsAtAnyAlignment)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int lead = static_cast<int>(rng() % 32);
        std::vector<unsigned char> out(2048);
        zorvcStuffedScanWriter writer(out.data(), out.data() + out.size() - 32);
        const std::uint32_t leadBits = lead == 0 ? 0 : static_cast<std::uint32_t>(rng()) >> (32 - lead);
        writer.put(leadBits, lead);
        text += bitText(leadBits, lead);

        std::vector<unsigned char> packed(300, 0);
        zorvcBitPacker packer(packed.data());
        const int length = static_cast<int>(rng() % 1500);
        std::string piece;
        for (int n = 0; n < length; ++n) {
            const std::uint32_t bit = rng() % 4 != 0;
            packer.put(bit, 1);
            piece += bit ? '1' : '0';
        }
        packer.finish();
        writer.putPacked(packed.data(), length);
        text += piece;
        writer.finish();
        EXPECT_EQ(bytesOf(text, '1', true), Bytes(out.data(), writer.end())) << "lead " << lead << " length " << length;
    }
}

TEST(StuffedScanWriter, GroupsStartingAtTheGuardAreCountedAsOverflow)
{
    std::vector<unsigned char> out(64);
    zorvcStuffedScanWriter writer(out.data(), out.data() + 16);
    for (int n = 0; n < 4; ++n)
        writer.put(0x12345678, 32);  // groups of 8 bytes at 0 and 8: below the guard
    EXPECT_FALSE(writer.hasOverflowed());
    writer.put(0x12345678, 32);
    writer.put(0x12345678, 32);      // a group at 16
    EXPECT_TRUE(writer.hasOverflowed());
    // It went on at the start of the buffer, so nothing beyond it was touched.
    EXPECT_EQ(out.data() + 8, writer.end());
}

// ---------------------------------------------------------------------------
// Tile code cache

zorvcTileCodeCache::TileCode codeWithDC(std::int16_t dc)
{
    zorvcTileCodeCache::TileCode code{};
    code.firstLumaDC = dc;
    code.lastLumaDC = static_cast<std::int16_t>(dc + 1);
    code.cbDC = static_cast<std::int16_t>(dc + 2);
    code.crDC = static_cast<std::int16_t>(dc + 3);
    code.bits = 8;
    return code;
}

// Stores a tile version whose bytes are all `fill`.
void storeTile(zorvcTileCodeCache& cache, size_t tile, size_t bytes, unsigned char fill)
{
    unsigned char* at = cache.beginTile();
    ASSERT_NE(nullptr, at);
    std::fill(at, at + bytes, fill);
    cache.commitTile(tile, codeWithDC(static_cast<std::int16_t>(fill)), bytes);
}

TEST(TileCodeCache, ResetLeavesNoTileValid)
{
    zorvcTileCodeCache cache;
    cache.reset(5);
    EXPECT_EQ(5u, cache.tileCount());
    for (size_t t = 0; t < 5; ++t)
        EXPECT_FALSE(cache.isValid(t));
    storeTile(cache, 2, 10, 0x22);
    EXPECT_TRUE(cache.isValid(2));
    cache.reset(3);
    EXPECT_EQ(3u, cache.tileCount());
    EXPECT_FALSE(cache.isValid(2));
}

TEST(TileCodeCache, InvalidationIsPerTileOrForAll)
{
    zorvcTileCodeCache cache;
    cache.reset(3);
    for (size_t t = 0; t < 3; ++t)
        storeTile(cache, t, 4, static_cast<unsigned char>(t));
    cache.invalidate(1);
    EXPECT_TRUE(cache.isValid(0));
    EXPECT_FALSE(cache.isValid(1));
    EXPECT_TRUE(cache.isValid(2));
    cache.invalidateAll();
    for (size_t t = 0; t < 3; ++t)
        EXPECT_FALSE(cache.isValid(t));
}

// Re-coding tiles over and over appends new versions; compaction must keep
// the latest version of every tile, bytes and fields.
TEST(TileCodeCache, CompactionKeepsTheLatestVersionOfEveryTile)
{
    std::mt19937 rng(4);
    const size_t tiles = 50;
    zorvcTileCodeCache cache;
    cache.reset(tiles);
    std::vector<unsigned char> fill(tiles, 0);
    std::vector<size_t> sizes(tiles, 0);
    for (int round = 0; round < 20000; ++round) {
        const size_t tile = rng() % tiles;
        fill[tile] = static_cast<unsigned char>(rng());
        sizes[tile] = 1 + rng() % 200;
        storeTile(cache, tile, sizes[tile], fill[tile]);
        if (round % 100 == 99)
            cache.compactIfWorthIt();
    }
    cache.compactIfWorthIt();
    // 20000 versions of up to 200 bytes did not all stay.
    EXPECT_LT(cache.memoryBytes(), 1000000u);
    for (size_t t = 0; t < tiles; ++t) {
        if (sizes[t] == 0)
            continue;
        ASSERT_TRUE(cache.isValid(t));
        const zorvcTileCodeCache::TileCode& code = cache.code(t);
        EXPECT_EQ(static_cast<std::int16_t>(fill[t]), code.firstLumaDC);
        const unsigned char* bytes = cache.bytesOf(code);
        for (size_t n = 0; n < sizes[t]; ++n)
            ASSERT_EQ(fill[t], bytes[n]) << "tile " << t << " byte " << n;
    }
}

}  // namespace
