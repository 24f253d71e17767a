// The pieces the converter's fast paths are made of: the lookup tables
// flattened from the decoding trees, the writer of the kept scan image and
// the stuffed scan, the stuffing writer, and the 0xFF test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scan/LibjpegSupport.h"
#include "scan/RunCopyKinds.h"
#include "scan/encode/zorvcImageScanWriter.h"
#include "scan/decode/zorvcCoefficientPairTable.h"
#include "scan/decode/zorvcHuffmanLookupTable.h"
#include "scan/decode/zorvcStandardLookupTables.h"
#include "scan/zorvcHuffmanTree.h"
#include "scan/encode/zorvcStuffedScanWriter.h"
#include "scan/coding/zorvcBaselineCoding.h"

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
// the first K bits of a longer code lead to the second level, which holds
// it under every pattern it begins; every other pattern has no entry.
TEST_P(LookupFromStandardTable, HoldsExactlyTheShortCodes)
{
    const Bytes table = libjpegStandardTable(GetParam());
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
  for (const int K : {9, 11, Lookup::maxLookaheadBits}) {
    SCOPED_TRACE(K);
    Lookup lookup;
    lookup.buildFromTree(tree, K);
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
    // Every 16-bit pattern: the code it begins with, if any.
    std::vector<int> symbolOf16(1u << 16, -1);
    std::vector<int> lengthOf16(1u << 16, 0);
    std::vector<bool> longerPrefix(1u << K, false);
    for (const Code& c : canonicalCodes(table)) {
        const unsigned int first = c.code << (16 - c.length);
        for (unsigned int rest = 0; rest < (1u << (16 - c.length)); ++rest) {
            symbolOf16[first | rest] = c.symbol;
            lengthOf16[first | rest] = c.length;
        }
        if (c.length > K)
            longerPrefix[c.code >> (c.length - K)] = true;
    }
    int entries = 0;
    int longerEntries = 0;
    for (unsigned int bits = 0; bits < (1u << K); ++bits) {
        const Lookup::Entry entry = lookup.lookup(bits);
        if (expectedSymbol[bits] < 0) {
            ASSERT_EQ(longerPrefix[bits], Lookup::beginsLongerCodes(entry)) << "pattern " << bits;
            if (!longerPrefix[bits]) {
                EXPECT_EQ(0, entry) << "pattern " << bits << " leads into the ground";
                continue;
            }
            ++longerEntries;
            EXPECT_FALSE(Lookup::hasValue(entry));
            // The second level gives every longer code under this prefix,
            // and length 0 where there is none.
            for (unsigned int rest = 0; rest < (1u << (16 - K)); ++rest) {
                const unsigned int pattern = bits << (16 - K) | rest;
                const Lookup::LongerCode code = lookup.lookupLonger(entry, static_cast<std::uint64_t>(pattern) << 48 | 0x5A5A);
                ASSERT_EQ(lengthOf16[pattern], code.length) << "pattern " << pattern;
                if (code.length > 0) {
                    ASSERT_GT(code.length, K);
                    ASSERT_EQ(symbolOf16[pattern], code.symbol) << "pattern " << pattern;
                }
            }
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
            EXPECT_EQ(expectedSymbol[bits] != 0, Lookup::hasValueOfNonZeroSymbol(entry)) << "pattern " << bits;
        } else {
            EXPECT_FALSE(Lookup::hasValueOfNonZeroSymbol(entry)) << "pattern " << bits;
        }
    }
    EXPECT_GT(entries, 0);
    // The standard AC tables have codes longer than any lookahead here; the
    // DC ones none longer than 11 bits.
    if (GetParam() == StdTable::YAC || GetParam() == StdTable::UVAC) {
        EXPECT_GT(longerEntries, 0);
    }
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
    lookup.buildFromTree(tree);
    // Sixteen 1 bits are no codeword, but twelve of them begin longer codes.
    const Lookup::Entry ones = lookup.lookup((1u << K) - 1);
    ASSERT_TRUE(Lookup::beginsLongerCodes(ones));
    EXPECT_EQ(0, lookup.lookupLonger(ones, ~std::uint64_t{0}).length);
    EXPECT_EQ(16, lookup.lookupLonger(ones, ~std::uint64_t{0} << 49).length);
    // 1010 is end of block, whatever follows.
    const Lookup::Entry eob = lookup.lookup(0xAu << (K - 4));
    EXPECT_EQ(0x00, Lookup::symbol(eob));
    EXPECT_EQ(4, Lookup::codeLength(eob));
}

// The tables the build wrote into the program are those the standard
// tables' bytes give at run time, entry for entry, second level included
// (the tests above check what those are).
TEST(StandardLookupTables, WrittenByTheBuildAsBuiltAtRunTime)
{
    const zorvcStandardLookupTables& written = zorvcStandardLookupTables::standard();
    auto built = std::make_unique<zorvcStandardLookupTables>();
    zorvcStandardLookupTables::build(*built);
    const std::pair<const Lookup*, const Lookup*> singles[] = {
        {&written.yDC, &built->yDC}, {&written.yAC, &built->yAC}, {&written.uvDC, &built->uvDC}, {&written.uvAC, &built->uvAC}};
    for (std::size_t table = 0; table < 4; ++table) {
        SCOPED_TRACE(table);
        const Lookup* w = singles[table].first;
        const Lookup* b = singles[table].second;
        ASSERT_EQ(b->lookaheadBits(), w->lookaheadBits());
        for (unsigned int bits = 0; bits < Lookup::entryCount; ++bits)
            ASSERT_EQ(b->lookup(bits), w->lookup(bits)) << bits;
        for (std::size_t n = 0; n < b->longerCodeCount(); ++n) {
            ASSERT_EQ(b->longerCodes()[n].length, w->longerCodes()[n].length) << n;
            ASSERT_EQ(b->longerCodes()[n].symbol, w->longerCodes()[n].symbol) << n;
        }
    }
    for (unsigned int bits = 0; bits < zorvcCoefficientPairTable::entryCount; ++bits) {
        ASSERT_EQ(built->yACPairs.lookup(bits), written.yACPairs.lookup(bits)) << bits;
        ASSERT_EQ(built->uvACPairs.lookup(bits), written.uvACPairs.lookup(bits)) << bits;
    }
    // Every code of the standard AC tables longer than 12 bits is in the second level.
    EXPECT_GT(built->yAC.longerCodeCount(), 0u);
}

// So are the trees, node for node (HuffmanTreeTest checks what they decode).
TEST(StandardLookupTables, TreesWrittenByTheBuildAsBuiltAtRunTime)
{
    const zorvcStandardLookupTables& written = zorvcStandardLookupTables::standard();
    auto built = std::make_unique<zorvcStandardLookupTables>();
    zorvcStandardLookupTables::build(*built);
    const std::pair<const zorvcHuffmanTree*, const zorvcHuffmanTree*> trees[] = {{&written.yDCTree, &built->yDCTree},
                                                                                 {&written.yACTree, &built->yACTree},
                                                                                 {&written.uvDCTree, &built->uvDCTree},
                                                                                 {&written.uvACTree, &built->uvACTree}};
    const int leaves[] = {12, 162, 12, 162};
    for (std::size_t tree = 0; tree < 4; ++tree) {
        SCOPED_TRACE(tree);
        const zorvcHuffmanTree& w = *trees[tree].first;
        const zorvcHuffmanTree& b = *trees[tree].second;
        EXPECT_EQ(leaves[tree], w.countLeaves());
        ASSERT_EQ(b.nodeCount(), w.nodeCount());
        for (std::size_t n = 0; n < b.nodeCount(); ++n) {
            const zorvcHuffmanTree::Node& wn = w.nodeArray()[n];
            const zorvcHuffmanTree::Node& bn = b.nodeArray()[n];
            ASSERT_EQ(bn.child0, wn.child0) << n;
            ASSERT_EQ(bn.child1, wn.child1) << n;
            ASSERT_EQ(bn.isLeaf, wn.isLeaf) << n;
            ASSERT_EQ(bn.value, wn.value) << n;
        }
    }
}

TEST(HuffmanLookupTable, TreeWithoutCodesGivesNoEntries)
{
    const Bytes empty(16, 0);
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(empty.data(), 16));
    Lookup lookup;
    lookup.buildFromTree(tree);
    for (unsigned int bits = 0; bits < (1u << K); ++bits)
        ASSERT_EQ(0, lookup.lookup(bits)) << bits;
}

// The coefficients a K-bit pattern begins with, read code by code from the
// canonical codes: up to two codes other than end of block whose
// additional bits lie within the pattern, the second only when it lies at
// most 15 positions after the first, and whether end of block follows.
struct PatternCoefficients {
    int count = 0;
    int bits = 0;
    int run = 0;
    int secondAfterFirst = 0;
    int values[2] = {0, 0};
    bool endsBlock = false;
};

PatternCoefficients coefficientsOf(const std::vector<Code>& codes, unsigned int pattern)
{
    PatternCoefficients found;
    int at = 0;
    for (int n = 0; n < 3; ++n) {
        const Code* code = nullptr;
        for (const Code& c : codes)
            if (at + c.length <= K && (pattern >> (K - at - c.length) & ((1u << c.length) - 1)) == c.code)
                code = &c;
        if (code == nullptr)
            break;
        if (code->symbol == 0x00) {
            found.endsBlock = n > 0;
            found.bits += n > 0 ? code->length : 0;
            break;
        }
        if (n == 2)
            break;
        const int size = code->symbol & 0x0F;
        if (at + code->length + size > K)
            break;
        const int raw = size == 0 ? 0 : static_cast<int>(pattern >> (K - at - code->length - size)) & ((1 << size) - 1);
        const int value = size == 0 ? 0 : raw >= (1 << (size - 1)) ? raw : raw - (1 << size) + 1;
        if (n == 1) {
            if ((code->symbol >> 4) + 1 > 15)
                break;
            found.secondAfterFirst = (code->symbol >> 4) + 1;
        } else {
            found.run = code->symbol >> 4;
        }
        found.values[n] = value;
        found.count = n + 1;
        at += code->length + size;
        found.bits = at;
    }
    return found;
}

// The single-code table and the pair table of a DHT table body.
struct PairTables {
    explicit PairTables(const Bytes& table)
    {
        configured = !tree.configureFromTable(table.data(), 16);
        single.buildFromTree(tree, K);
        pairs.buildFrom(single);
    }
    zorvcHuffmanTree tree;
    bool configured = false;
    Lookup single;
    zorvcCoefficientPairTable pairs;
};

// What a pair table holds, against the canonical codes of its table body:
// every pattern that begins with a whole coefficient gives it, the one
// after it when that one is whole too, and the end of block after them when
// its code is within the pattern; every other pattern keeps the single-code
// entry, so that the decoder can go on from it unchanged.
struct PairsFound {
    int pairs = 0;
    int endings = 0;
    int farthestSecond = 0;  // the most positions a second coefficient lay after the first
};

PairsFound expectPairsMatchCodes(const Bytes& table)
{
    PairsFound found;
    const std::vector<Code> codes = canonicalCodes(table);
    const PairTables built(table);
    EXPECT_TRUE(built.configured);
    const Lookup& single = built.single;
    const zorvcCoefficientPairTable& pairs = built.pairs;
    using Pairs = zorvcCoefficientPairTable;
    for (unsigned int bits = 0; bits < (1u << K); ++bits) {
        const PatternCoefficients expected = coefficientsOf(codes, bits);
        const Pairs::Entry entry = pairs.lookup(bits);
        EXPECT_EQ(entry, pairs.lookupFirstBits(static_cast<std::uint64_t>(bits) << (64 - K) | 0x1234)) << bits;
        EXPECT_EQ(expected.count > 0, Pairs::isCoefficients(entry)) << "pattern " << bits;
        if (expected.count == 0 || !Pairs::isCoefficients(entry)) {
            EXPECT_EQ(single.lookup(bits), entry) << "pattern " << bits;
            continue;
        }
        found.pairs += expected.count == 2;
        EXPECT_EQ(expected.bits, Pairs::bitsTaken(entry)) << "pattern " << bits;
        EXPECT_EQ(expected.run, Pairs::run(entry)) << "pattern " << bits;
        EXPECT_EQ(expected.secondAfterFirst, Pairs::secondAfterFirst(entry)) << "pattern " << bits;
        EXPECT_EQ(expected.values[0], Pairs::firstValue(entry)) << "pattern " << bits;
        // One coefficient: its value again, stored over itself.
        EXPECT_EQ(expected.values[expected.count - 1], Pairs::secondValue(entry)) << "pattern " << bits;
        EXPECT_EQ(expected.endsBlock, Pairs::endsBlock(entry)) << "pattern " << bits;
        found.endings += expected.endsBlock;
        found.farthestSecond = std::max(found.farthestSecond, expected.secondAfterFirst);
    }
    return found;
}

class PairsFromStandardTable : public ::testing::TestWithParam<StdTable> {};

TEST_P(PairsFromStandardTable, GiveTheCoefficientsThePatternBeginsWith)
{
    const PairsFound found = expectPairsMatchCodes(libjpegStandardTable(GetParam()));
    EXPECT_GT(found.pairs, 1 << (K - 2));
    EXPECT_GT(found.endings, 1 << (K - 5));
}

INSTANTIATE_TEST_SUITE_P(Tables, PairsFromStandardTable, ::testing::Values(StdTable::YAC, StdTable::UVAC));

// A table whose short codes have runs of 14 and 15 zeros, which the
// standard tables give only 16-bit codes: a second coefficient 15
// positions after the first still fits the entry's 4 bits, one 16 after it
// does not and stays for the next lookup.
TEST(CoefficientPairTable, SecondCoefficientsAtMostFifteenPositionsOn)
{
    // 00: run 0 size 1, 01: run 15 size 1, 100: end of block, 101: run 14
    // size 1, 1100: run 0 size 2, 1101: ZRL.
    Bytes table(16, 0);
    table[1] = 2;
    table[2] = 2;
    table[3] = 2;
    table.insert(table.end(), {0x01, 0xF1, 0x00, 0xE1, 0x02, 0xF0});
    const PairsFound found = expectPairsMatchCodes(table);
    EXPECT_GT(found.pairs, 0);
    EXPECT_EQ(15, found.farthestSecond);
    // 00 1 then 01 1: the run of 15 after the first is left out.
    const zorvcCoefficientPairTable::Entry entry = PairTables(table).pairs.lookup(0x0Bu << (K - 6));
    ASSERT_TRUE(zorvcCoefficientPairTable::isCoefficients(entry));
    EXPECT_EQ(3, zorvcCoefficientPairTable::bitsTaken(entry));
    EXPECT_EQ(0, zorvcCoefficientPairTable::secondAfterFirst(entry));
}

// A short code whose value needs more than a byte: its entry keeps the code
// without the value, for the decoder to take the additional bits itself;
// -128, the last value a byte holds, still comes whole.
TEST(CoefficientPairTable, ValuesBeyondASignedByteKeepOnlyTheirCode)
{
    // 00: run 0 size 8, 01: run 0 size 1, 100: end of block.
    Bytes table(16, 0);
    table[1] = 2;
    table[2] = 1;
    table.insert(table.end(), {0x08, 0x01, 0x00});
    const PairTables built(table);
    ASSERT_TRUE(built.configured);
    const zorvcCoefficientPairTable& pairs = built.pairs;
    using Pairs = zorvcCoefficientPairTable;
    // 00 then 1000 0000: 128.
    const Pairs::Entry large = pairs.lookup(0x80u << (K - 10));
    EXPECT_FALSE(Pairs::isCoefficients(large));
    EXPECT_FALSE(Lookup::hasValue(large));
    EXPECT_EQ(0x08, Lookup::symbol(large));
    EXPECT_EQ(2, Lookup::codeLength(large));
    // 00 then 0111 1111: -128.
    const Pairs::Entry smallest = pairs.lookup(0x7Fu << (K - 10));
    ASSERT_TRUE(Pairs::isCoefficients(smallest));
    EXPECT_EQ(-128, Pairs::firstValue(smallest));
    // The two bits after it begin the code of size 8 again, which does not fit.
    EXPECT_EQ(10, Pairs::bitsTaken(smallest));
    EXPECT_EQ(0, Pairs::secondAfterFirst(smallest));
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

// The image keeps the bits zero-padded and unstuffed; the scan gets the
// same bits stuffed and padded with 1 bits.
TEST(ImageScanWriter, WritesTheImageAndTheStuffedScanOfTheSameBits)
{
    std::mt19937 rng(1);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> image(512, 0xAA);
        std::vector<unsigned char> scan(1024, 0xAA);
        zorvcImageScanWriter writer(image.data(), scan.data(), scan.data() + scan.size() - 16);
        std::string text;
        const int pieces = static_cast<int>(rng() % 40);
        for (int n = 0; n < pieces; ++n) {
            const int length = static_cast<int>(rng() % 33);
            // Mostly 1 bits in every other round, so that plenty of bytes are 0xFF.
            std::uint32_t bits = static_cast<std::uint32_t>(rng());
            if (round % 2 == 0)
                bits |= static_cast<std::uint32_t>(rng());
            bits = length == 0 ? 0 : bits >> (32 - length);
            writer.put(bits, length);
            text += bitText(bits, length);
        }
        EXPECT_EQ(text.size(), writer.bitsPut());
        EXPECT_EQ(text.size(), writer.finish());
        const Bytes expectedImage = bytesOf(text, '0', false);
        EXPECT_EQ(expectedImage, Bytes(image.begin(), image.begin() + static_cast<long>(expectedImage.size()))) << text;
        EXPECT_FALSE(writer.scanIncomplete());
        EXPECT_EQ(bytesOf(text, '1', true), Bytes(scan.data(), writer.scanEnd())) << text;
    }
}

// Past the guard the scan is not written, and the writer says so; the image
// goes on. A group before the guard may write into the 16 bytes after it,
// but no further.
TEST(ImageScanWriter, StopsTheScanAtTheGuard)
{
    std::vector<unsigned char> image(64, 0);
    std::vector<unsigned char> scan(64, 0xAA);
    zorvcImageScanWriter writer(image.data(), scan.data(), scan.data() + 16);
    for (int n = 0; n < 4; ++n)
        writer.put(0x12345678, 32);  // groups of 8 bytes at 0 and 8: before the guard
    EXPECT_FALSE(writer.scanIncomplete());
    writer.put(0x9ABCDEF0, 32);
    writer.put(0x12345678, 32);      // a group at 16
    EXPECT_TRUE(writer.scanIncomplete());
    EXPECT_EQ(scan.data() + 16, writer.scanEnd());
    const Bytes before = {0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78,
                          0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(before, Bytes(scan.data(), scan.data() + 16));
    EXPECT_NE(0x9A, scan[16]) << "the group at the guard is not written";
    for (size_t n = 32; n < scan.size(); ++n)
        ASSERT_EQ(0xAA, scan[n]) << "written " << n - 16 << " bytes past the guard";
    EXPECT_EQ(192u, writer.finish());
    EXPECT_EQ(0x9A, image[16]);
}

TEST(StuffedScanWriter, StuffsEveryFFAndPadsWithOnes)
{
    std::mt19937 rng(2);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> out(2048);
        zorvcStuffedScanWriter writer(out.data());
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
        zorvcStuffedScanWriter writer(out.data());
        const std::uint32_t leadBits = lead == 0 ? 0 : static_cast<std::uint32_t>(rng()) >> (32 - lead);
        writer.put(leadBits, lead);
        text += bitText(leadBits, lead);

        const int length = static_cast<int>(rng() % 1500);
        std::string piece;
        for (int n = 0; n < length; ++n)
            piece += rng() % 4 != 0 ? '1' : '0';
        Bytes packed = bytesOf(piece, '0', false);
        packed.resize(packed.size() + 16, 0);
        writer.putPacked(packed.data(), length);
        text += piece;
        writer.finish();
        EXPECT_EQ(bytesOf(text, '1', true), Bytes(out.data(), writer.end())) << "lead " << lead << " length " << length;
    }
}

// ---------------------------------------------------------------------------
// Bit runs and the 0xFF test

class RunCopy : public RunCopyKinds {};
INSTANTIATE_TEST_SUITE_P(Kinds, RunCopy, allRunCopyKinds(), runCopyKindName);

// A run of tiles is copied from the kept scan to any new bit offset: every
// source offset and length, after any number of bits already written, must
// give exactly those bits.
TEST_P(RunCopy, CopiesBitRunsFromAnyOffsetToAnyOffset)
{
    std::mt19937 rng(8);
    std::string source;
    for (int n = 0; n < 400 * 8; ++n)
        source += rng() % 3 != 0 ? '1' : '0';
    Bytes sourceBytes = bytesOf(source, '0', false);
    sourceBytes.resize(sourceBytes.size() + 32, 0);
    for (int round = 0; round < 2000; ++round) {
        const size_t from = rng() % source.size();
        const size_t to = from + rng() % std::min<size_t>(source.size() - from, round % 2 == 0 ? 70 : 3000);
        const int lead = static_cast<int>(rng() % 64);
        std::vector<unsigned char> out(600, 0x5A);
        std::vector<unsigned char> scan(1300, 0x5A);
        zorvcImageScanWriter packer(out.data(), scan.data(), scan.data() + scan.size() - 16);
        std::string expected;
        for (int n = 0; n < lead; ++n) {
            packer.put(n % 2, 1);
            expected += n % 2 != 0 ? '1' : '0';
        }
        packer.putBitsFrom(sourceBytes.data(), from, to);
        expected += source.substr(from, to - from);
        ASSERT_EQ(expected.size(), packer.finish());
        const Bytes image = bytesOf(expected, '0', false);
        ASSERT_EQ(image, Bytes(out.begin(), out.begin() + static_cast<long>(image.size())))
            << "from " << from << " to " << to << " after " << lead << " bits";
        ASSERT_EQ(bytesOf(expected, '1', true), Bytes(scan.data(), packer.scanEnd()));
    }
}

// Source bytes for run copies: mostly 0xFF, 0xFE and 0x7F around random
// ones, so that the copied groups hold no 0xFF, one, or several, at every
// bit shift; and the same as text.
struct RunSource {
    Bytes bytes;
    std::string text;
};

RunSource denseFFSource(std::mt19937& rng, size_t length)
{
    const unsigned char near[] = {0xFF, 0xFF, 0xFE, 0x7F, 0xFF, 0x00};
    RunSource source;
    for (size_t n = 0; n < length; ++n) {
        const unsigned char byte = rng() % 2 == 0 ? near[rng() % 6] : static_cast<unsigned char>(rng());
        source.bytes.push_back(byte);
        source.text += bitText(byte, 8);
    }
    source.bytes.resize(source.bytes.size() + 32, 0);
    return source;
}

// Every short run (0 to 200 bits, across 64-bit and 128-bit steps) from
// sources at several bit offsets, after pending bits of several counts:
// the first group takes the pending bits, whole groups go through the wide
// copy, and the rest stays pending.
TEST_P(RunCopy, CopiesEveryShortRunAfterAnyPendingBits)
{
    std::mt19937 rng(12);
    const RunSource source = denseFFSource(rng, 64);
    for (const int lead : {0, 1, 7, 8, 9, 31, 32, 33, 55, 56, 57, 63}) {
        for (const size_t from : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 60, 63, 64, 65, 71, 127, 128, 129}) {
            for (size_t length = 0; length <= 200; ++length) {
                std::vector<unsigned char> image(128, 0x5A);
                std::vector<unsigned char> scan(256, 0x5A);
                zorvcImageScanWriter packer(image.data(), scan.data(), scan.data() + scan.size() - 16);
                std::string expected;
                for (int n = 0; n < lead; ++n) {
                    packer.put(1, 1);
                    expected += '1';
                }
                packer.putBitsFrom(source.bytes.data(), from, from + length);
                expected += source.text.substr(from, length);
                // Bits after the run go on from what the run left pending.
                packer.put(0x5, 3);
                expected += "101";
                ASSERT_EQ(expected.size(), packer.finish());
                const Bytes expectedImage = bytesOf(expected, '0', false);
                ASSERT_EQ(expectedImage, Bytes(image.begin(), image.begin() + static_cast<long>(expectedImage.size())))
                    << "lead " << lead << ", from " << from << ", " << length << " bits";
                ASSERT_EQ(bytesOf(expected, '1', true), Bytes(scan.data(), packer.scanEnd()))
                    << "lead " << lead << ", from " << from << ", " << length << " bits";
            }
        }
    }
}

// A long run whose stuffed scan reaches the guard, for a guard at every
// byte: the scan holds exactly the groups that start before the guard, as
// if written one by one, nothing is written more than 16 bytes past it
// (the buffer ends there, for the address sanitizer to see), and the image
// is complete.
TEST_P(RunCopy, RunCopyStopsAtTheGuardWhereverItFalls)
{
    std::mt19937 rng(13);
    const RunSource source = denseFFSource(rng, 700);
    for (size_t guardAt = 0; guardAt <= 760; ++guardAt) {
        const int lead = static_cast<int>(guardAt % 64);
        const size_t from = guardAt % 13;
        const size_t to = from + 8 * 640 + guardAt % 7;
        std::string expected(static_cast<size_t>(lead), '0');
        expected += source.text.substr(from, to - from);

        // The scan as a writer that checks the guard before every group
        // would leave it.
        Bytes expectedScan;
        bool expectIncomplete = false;
        size_t bit = 0;
        for (; bit + 64 <= expected.size(); bit += 64) {
            if (expectedScan.size() >= guardAt) {
                expectIncomplete = true;
                break;
            }
            const Bytes group = bytesOf(expected.substr(bit, 64), '1', true);
            expectedScan.insert(expectedScan.end(), group.begin(), group.end());
        }
        for (; !expectIncomplete && bit < expected.size(); bit += 8) {
            if (expectedScan.size() >= guardAt) {
                expectIncomplete = true;
                break;
            }
            const Bytes byte = bytesOf(expected.substr(bit, 8), '1', true);
            expectedScan.insert(expectedScan.end(), byte.begin(), byte.end());
        }

        std::vector<unsigned char> image(expected.size() / 8 + 16, 0);
        std::vector<unsigned char> scan(guardAt + 16, 0);
        zorvcImageScanWriter packer(image.data(), scan.data(), scan.data() + guardAt);
        packer.put(0, lead);
        packer.putBitsFrom(source.bytes.data(), from, to);
        ASSERT_EQ(expected.size(), packer.finish());
        ASSERT_EQ(expectIncomplete, packer.scanIncomplete()) << "guard at " << guardAt;
        ASSERT_EQ(expectedScan, Bytes(scan.data(), packer.scanEnd())) << "guard at " << guardAt;
        const Bytes expectedImage = bytesOf(expected, '0', false);
        ASSERT_EQ(expectedImage, Bytes(image.begin(), image.begin() + static_cast<long>(expectedImage.size())))
            << "guard at " << guardAt;
    }
}

// Every pattern of 0xFF bytes in every 8-byte slot of an 80-byte stretch
// (the table of shuffles has one entry per pattern of a slot; the
// expanding copy takes 32 bytes per mask, then the last 16 on their own),
// and a stretch of nothing but 0xFF, stuffed as the bytes say.
TEST_P(RunCopy, StuffsEveryPatternOfFFBytes)
{
    std::mt19937 rng(14);
    constexpr size_t stretch = 80;
    auto check = [](const Bytes& source, const std::string& what) {
        std::string text;
        for (size_t n = 0; n < stretch; ++n)
            text += bitText(source[n], 8);
        std::vector<unsigned char> image(stretch + 16, 0);
        std::vector<unsigned char> scan(2 * stretch + 32, 0x5A);
        zorvcImageScanWriter packer(image.data(), scan.data(), scan.data() + scan.size() - 16);
        packer.putBitsFrom(source.data(), 0, 8 * stretch);
        ASSERT_EQ(8 * stretch, packer.finish());
        ASSERT_EQ(bytesOf(text, '1', true), Bytes(scan.data(), packer.scanEnd())) << what;
    };
    for (unsigned int pattern = 0; pattern < 256; ++pattern) {
        for (size_t slot = 0; slot < stretch / 8; ++slot) {
            Bytes source(stretch + 32, 0);
            for (size_t n = 0; n < stretch; ++n)
                source[n] = static_cast<unsigned char>(rng() % 255);  // never 0xFF
            for (size_t byte = 0; byte < 8; ++byte)
                if ((pattern >> byte & 1) != 0)
                    source[8 * slot + byte] = 0xFF;
            check(source, "pattern " + std::to_string(pattern) + " in slot " + std::to_string(slot));
        }
    }
    Bytes allFF(stretch + 32, 0);
    std::fill(allFF.begin(), allFF.begin() + stretch, 0xFF);
    check(allFF, "all 0xFF");
}

// The one test for bytes that need stuffing marks exactly the 0xFF bytes,
// whatever stands next to them (no carry from one byte into the next).
TEST(BaselineCoding, FFBytesAreMarkedExactly)
{
    const unsigned char samples[] = {0xFF, 0xFE, 0x7F, 0x80, 0x00, 0x01, 0xEF, 0xF7};
    std::mt19937 rng(9);
    for (int round = 0; round < 20000; ++round) {
        std::uint64_t word = 0;
        std::uint64_t expected = 0;
        for (int n = 0; n < 8; ++n) {
            const unsigned char byte = samples[rng() % 8];
            word = word << 8 | byte;
            expected = expected << 8 | (byte == 0xFF ? 0x80u : 0u);
        }
        ASSERT_EQ(expected, zorvcBaselineCoding::ffBytesOf(word)) << std::hex << word;
    }
}

// The 0xFF count that places stuffed scans: every length and start around
// the 8- and 16-byte steps, and long stretches of nothing but 0xFF, where a
// per-lane byte counter would wrap if it were summed too late.
TEST(BaselineCoding, CountsFFBytesOfAnyStretch)
{
    std::mt19937 rng(11);
    Bytes bytes(9000);
    for (unsigned char& byte : bytes)
        byte = rng() % 3 == 0 ? 0xFF : static_cast<unsigned char>(rng());
    for (size_t start = 0; start < 17; ++start)
        for (size_t length = 0; length < 300; ++length)
            ASSERT_EQ(static_cast<size_t>(std::count(bytes.begin() + static_cast<long>(start),
                                                     bytes.begin() + static_cast<long>(start + length), 0xFF)),
                      zorvcBaselineCoding::countFFBytes(bytes.data() + start, length))
                << "from " << start << ", " << length << " bytes";
    const Bytes allFF(8191, 0xFF);
    for (const size_t length : {size_t{16 * 255}, size_t{16 * 256}, size_t{16 * 255 * 2 + 7}, allFF.size()})
        EXPECT_EQ(length, zorvcBaselineCoding::countFFBytes(allFF.data(), length));
    EXPECT_EQ(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), 0xFF)),
              zorvcBaselineCoding::countFFBytes(bytes.data(), bytes.size()));
}

// The stuffing store that may use 16 bytes of room gives the same bytes as
// the exact one for groups with no 0xFF, one at each position, and several,
// and writes nothing past the 16 bytes.
TEST(BaselineCoding, StuffingWithRoomGivesTheExactBytes)
{
    std::mt19937 rng(10);
    const unsigned char samples[] = {0xFF, 0xFE, 0x7F, 0x00, 0x01, 0xEF};
    for (int round = 0; round < 20000; ++round) {
        std::uint64_t group = 0;
        for (int n = 0; n < 8; ++n) {
            // A third of the rounds: bytes from the samples (often several 0xFF);
            // the rest: random bytes with at most one forced 0xFF.
            const unsigned char byte = round % 3 == 0 ? samples[rng() % 6] : static_cast<unsigned char>(rng());
            group = group << 8 | byte;
        }
        if (round % 3 == 1)
            group |= std::uint64_t{0xFF} << (8 * (round / 3 % 8));
        unsigned char exact[24];
        unsigned char roomy[24];
        std::memset(exact, 0xAA, sizeof exact);
        std::memset(roomy, 0xAA, sizeof roomy);
        const long exactLength = zorvcBaselineCoding::putStuffedGroup(exact, group) - exact;
        const long roomyLength = zorvcBaselineCoding::putStuffedGroupWithRoom(roomy, group) - roomy;
        ASSERT_EQ(exactLength, roomyLength) << std::hex << group;
        ASSERT_EQ(Bytes(exact, exact + exactLength), Bytes(roomy, roomy + roomyLength)) << std::hex << group;
        for (int n = 16; n < 24; ++n)
            ASSERT_EQ(0xAA, roomy[n]) << std::hex << group;
    }
}

}  // namespace
