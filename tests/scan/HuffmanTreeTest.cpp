/*
 * Builds Huffman trees from tables of sixteen length counts followed by symbols, and checks them
 * by feeding bit strings through the tree. configureFromTable returns true on failure, so a
 * successful build is asserted with ASSERT_FALSE. Unused branches and the children of leaves lead
 * to a ground node whose two children are itself. The walk helper relies on that self-loop to
 * recognise an invalid codeword, which is why several tests pin both the result and the number of
 * bits taken.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/LibjpegSupport.h"
#include "scan/zorvcFramewiseZovikScanDecoder.h"
#include "scan/zorvcHuffmanTree.h"

using kelvarn_test::Bytes;
using Node = zorvcHuffmanTree::Node;

namespace {

// Both markers are negative so they cannot be mistaken for a symbol, since table symbols are bytes
// from 0 to 255.
constexpr int invalidCodeword = -1;
constexpr int incomplete = -2;

// The decoder's walk: one step per bit, invalid when a step stays on the
// current node. Returns the symbol, invalidCodeword (with the number of
// bits taken in *bitsTaken) or incomplete.
int walk(const zorvcHuffmanTree& tree, const std::string& bits, int* bitsTaken = nullptr)
{
    const Node* node = tree.getRoot();
    int taken = 0;
    for (char bit : bits) {
        ++taken;
        const Node* next = tree.next(node, bit == '1');
        // Reaching ground is not yet an error here; only the next step, which stays there, is. An
        // invalid codeword is therefore reported one bit after the walk leaves the code.
        if (next == node) {
            if (bitsTaken != nullptr)
                *bitsTaken = taken;
            return invalidCodeword;
        }
        // The walk stops at the first leaf, so bits after a complete code are ignored.
        if (next->isLeaf)
            return next->value;
        node = next;
    }
    return incomplete;
}

// Counts are padded with zeros to sixteen entries, so symbols always start at byte 16. For
// example, {1, 1} and {0x42, 0x17} give 18 bytes: 1, 1, fourteen zeros, 0x42, 0x17.
Bytes tableWith(std::vector<int> counts, std::vector<int> symbols)
{
    counts.resize(16, 0);
    Bytes table(counts.begin(), counts.end());
    table.insert(table.end(), symbols.begin(), symbols.end());
    return table;
}

// The name becomes the suffix of the generated test name, so it has to be unique and alphanumeric.
// The table is only pointed to, not owned.
struct StandardTableCase {
    const char* name;
    const unsigned char* table;
    int leaves;
};

class StandardTables : public ::testing::TestWithParam<StandardTableCase> {};

TEST_P(StandardTables, BuildsOneLeafPerSymbol)
{
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(GetParam().table, 16));
    EXPECT_EQ(GetParam().leaves, tree.countLeaves());
}

// DC tables have 12 size categories, 0 to 11. AC tables have 16 runs times 10 sizes plus the two
// special symbols 0x00 and 0xF0, which makes 162.
INSTANTIATE_TEST_SUITE_P(
    AnnexK, StandardTables,
    ::testing::Values(StandardTableCase{"K3", zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_DC, 12},
                      StandardTableCase{"K5", zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_AC, 162},
                      StandardTableCase{"K4", zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_DC, 12},
                      StandardTableCase{"K6", zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_UV_AC, 162}),
    [](const ::testing::TestParamInfo<StandardTableCase>& info) { return info.param.name; });

TEST(HuffmanTree, LuminanceDCWalks)
{
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_DC, 16));
    EXPECT_EQ(0, walk(tree, "00"));
    EXPECT_EQ(1, walk(tree, "010"));
    EXPECT_EQ(11, walk(tree, "111111110"));
}

TEST(HuffmanTree, LuminanceACWalksAndGround)
{
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_AC, 16));
    EXPECT_EQ(0x00, walk(tree, "1010"));
    EXPECT_EQ(0xF0, walk(tree, "11111111001"));
    EXPECT_EQ(0xFA, walk(tree, "1111111111111110"));
    int taken = 0;
    // Sixteen ones is the one codeword left unassigned. The sixteenth bit reaches ground and the
    // seventeenth stays there, so 17 bits are taken, while exactly sixteen ones ends as
    // incomplete.
    EXPECT_EQ(invalidCodeword, walk(tree, std::string(17, '1'), &taken));
    EXPECT_EQ(17, taken);
    EXPECT_EQ(incomplete, walk(tree, std::string(16, '1')));
}

// Every code of every standard table, as libjpeg-turbo's canonical codes
// give them, leads to its own symbol.
TEST(HuffmanTree, DecodesEveryStandardCodeAsLibjpegAssignsIt)
{
    const kelvarn_test::StdTable tables[4] = {kelvarn_test::StdTable::YDC, kelvarn_test::StdTable::YAC,
                                              kelvarn_test::StdTable::UVDC, kelvarn_test::StdTable::UVAC};
    for (kelvarn_test::StdTable which : tables) {
        const Bytes table = kelvarn_test::libjpegStandardTable(which);
        zorvcHuffmanTree tree;
        ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
        std::size_t next = 16;
        unsigned code = 0;
        // Canonical assignment: codes of one length count upwards, and the shift moves on to the
        // next length. In the luminance DC table the single 2-bit code is 00, code becomes 1 and
        // shifts to 010, the first of five 3-bit codes; after 110 it becomes 7 and shifts to 1110.
        for (int length = 1; length <= 16; ++length) {
            for (int n = 0; n < table[length - 1]; ++n, ++code) {
                std::string bits;
                // Bits are written most significant first, the order in which the tree is walked.
                for (int i = length - 1; i >= 0; --i)
                    bits.push_back(((code >> i) & 1) ? '1' : '0');
                EXPECT_EQ(table[next], walk(tree, bits)) << "code " << bits;
                ++next;
            }
            code <<= 1;
        }
    }
}

TEST(HuffmanTree, EmptyTableGivesGroundedRoot)
{
    const Bytes table = tableWith({}, {});
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
    EXPECT_EQ(0, tree.countLeaves());
    const Node* root = tree.getRoot();
    const Node* ground = tree.next(root, false);
    ASSERT_EQ(ground, tree.next(root, true));
    // Ground must be a separate node from the root. If the root looped to itself, the walk would
    // report an invalid codeword after one bit instead of two.
    EXPECT_NE(root, ground);
    EXPECT_EQ(ground, tree.next(ground, false));
    EXPECT_EQ(ground, tree.next(ground, true));
    for (const char* bits : {"00", "01", "10", "11"}) {
        int taken = 0;
        EXPECT_EQ(invalidCodeword, walk(tree, bits, &taken));
        EXPECT_EQ(2, taken);
    }
}

TEST(HuffmanTree, OneCodeOfLengthOneAndOneOfLengthTwo)
{
    const Bytes table = tableWith({1, 1}, {0x42, 0x17});
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
    EXPECT_EQ(2, tree.countLeaves());
    EXPECT_EQ(0x42, walk(tree, "0"));
    EXPECT_EQ(0x17, walk(tree, "10"));
    int taken = 0;
    // The first 1 reaches the inner node above code 10, the second reaches ground, and the third
    // stays there.
    EXPECT_EQ(invalidCodeword, walk(tree, "111", &taken));
    EXPECT_EQ(3, taken);
}

TEST(HuffmanTree, LeavesPointAtGround)
{
    const Bytes table = tableWith({1, 1}, {0x42, 0x17});
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
    const Node* leaf = tree.next(tree.getRoot(), false);
    ASSERT_TRUE(leaf->isLeaf);
    const Node* ground = tree.next(tree.next(tree.getRoot(), true), true);
    EXPECT_EQ(ground, tree.next(leaf, false));
    EXPECT_EQ(ground, tree.next(leaf, true));
    EXPECT_EQ(ground, tree.next(ground, false));
}

// The tree left by a failure is the empty one: walking it finds invalid
// codewords, never a missing node.
TEST(HuffmanTree, OversubscribedTableFailsAndLeavesTreeEmpty)
{
    // Only four codes of length two exist, so the fifth cannot be placed.
    const Bytes table = tableWith({0, 5}, {1, 2, 3, 4, 5});
    zorvcHuffmanTree tree;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(tree.configureFromTable(table.data(), 16));
    EXPECT_EQ("\n\nzorvcHuffmanTree::configureFromTable: WHY CLEAR!\n\n", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, tree.countLeaves());
    // The two remaining nodes are the root and ground.
    EXPECT_EQ(2u, tree.nodeCount());
    int taken = 0;
    EXPECT_EQ(invalidCodeword, walk(tree, "01", &taken));
    EXPECT_EQ(2, taken);
}

TEST(HuffmanTree, FourCodesOfLengthTwoFillTheCodeSpace)
{
    // The boundary case next to the oversubscribed one: 00, 01, 10 and 11 use every code, and a
    // completely full table must still be accepted.
    const Bytes table = tableWith({0, 4}, {1, 2, 3, 4});
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
    EXPECT_EQ(4, walk(tree, "11"));
}

TEST(HuffmanTree, ReconfigureKeepsOnlyTheSecondTable)
{
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_AC, 16));
    const Bytes table = tableWith({1, 1}, {0x42, 0x17});
    ASSERT_FALSE(tree.configureFromTable(table.data(), 16));
    EXPECT_EQ(2, tree.countLeaves());
    EXPECT_EQ(0x42, walk(tree, "0"));
    int taken = 0;
    // The new tree grounds at 11, so the walk ends on the third bit and never reads the other
    // eight.
    EXPECT_EQ(invalidCodeword, walk(tree, "11111111001", &taken));  // 0xF0 of K.5 is gone
    EXPECT_EQ(3, taken);
}

TEST(HuffmanTree, FailedReconfigureEmptiesAConfiguredTree)
{
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(zorvcFramewiseZovikScanDecoder::DefaultHuffmanTable_Y_DC, 16));
    // Three codes of length one exceed the two available, so this build fails after an earlier one
    // succeeded.
    const Bytes table = tableWith({3}, {1, 2, 3});
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(tree.configureFromTable(table.data(), 16));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, tree.countLeaves());
}

// The count argument limits the lengths taken, symbols still start at
// byte 16.
TEST(HuffmanTree, CountArgumentLimitsLengths)
{
    // With a count of 2, the third length and symbol 9 are left out. Reading symbols straight
    // after the two counts would give 1, the byte at index 2, for code 0 instead of 7.
    const Bytes table = tableWith({1, 1, 1}, {7, 8, 9});
    zorvcHuffmanTree tree;
    ASSERT_FALSE(tree.configureFromTable(table.data(), 2));
    EXPECT_EQ(2, tree.countLeaves());
    EXPECT_EQ(7, walk(tree, "0"));
    EXPECT_EQ(8, walk(tree, "10"));
}

}  // namespace
