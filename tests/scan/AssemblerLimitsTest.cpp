// The assembler's buffer limits against the plain encoder's rule, byte by byte.
//
// The plain encoder writes a 4-byte group, or its final bits, only while the
// write position is at most 8 bytes before the end of the buffer; so a scan
// fits exactly when the position after its last whole group (4 bytes per
// group and a stuffed 0x00 per 0xFF among them) is at most size - 8. The
// assembler is given the size of the buffer it writes, so its limits are
// pinned here with buffers sized around each scan's own position: one byte
// too small overflows, one byte larger fits, whatever the stuffing and the
// number of bits left for the final flush.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scan/ConverterTestSupport.h"
#include "scan/LibjpegSupport.h"
#include "scan/decode/zorvcFastBlockDecoder.h"
#include "scan/incremental/zorvcScanAssembler.h"
#include "scan/zorvcHuffmanTree.h"

namespace kelvarn_test {
namespace {

constexpr int tilesX = 8;
constexpr int tilesY = 4;
constexpr int tiles = tilesX * tilesY;

// A store whose first `coefficients` AC coefficients, tile by tile and block
// by block in zigzag order, hold `value`, and the one after them `lastValue`
// (none when 0); every DC value is 0.
CoefficientImage storeWith(int coefficients, int value, int lastValue)
{
    CoefficientImage store(tilesX, tilesY);
    for (int n = 0; n <= coefficients; ++n) {
        const int v = n < coefficients ? value : lastValue;
        store.at(n / 378, n / 63 % 6, ConverterProbe::ZigZagMap[1 + n % 63]) = static_cast<std::int16_t>(v);
    }
    return store;
}

// The store's scan as an encoder with the Annex K codes writes it, bit by bit.
ScanBits scanOf(CoefficientImage& store)
{
    ScanBits scan;
    int predictors[3] = {0, 0, 0};
    for (int tile = 0; tile < tiles; ++tile) {
        for (int block = 0; block < 6; ++block) {
            const ScanBits::Component c = block < 4 ? ScanBits::Luma : ScanBits::Chroma;
            int& predictor = predictors[block < 4 ? 0 : block - 3];
            scan.dc(c, store.at(tile, block, 0) - predictor);
            predictor = store.at(tile, block, 0);
            int run = 0;
            int last = 0;
            for (int k = 1; k < 64; ++k) {
                const int v = store.at(tile, block, ConverterProbe::ZigZagMap[k]);
                if (v == 0) {
                    ++run;
                    continue;
                }
                for (; run > 15; run -= 16)
                    scan.zrl(c);
                scan.ac(c, run, v);
                run = 0;
                last = k;
            }
            if (last < 63)
                scan.eob(c);
        }
    }
    return scan;
}

// Where the plain encoder's final flush starts: 4 bytes per whole group of
// 32 bits, and a stuffed 0x00 after each 0xFF among them.
size_t offsetAfterGroups(const ScanBits& scan)
{
    const std::string& text = scan.text();
    const size_t groupBytes = text.size() / 32 * 4;
    size_t offset = groupBytes;
    for (size_t byte = 0; byte < groupBytes; ++byte)
        offset += text.compare(8 * byte, 8, "11111111") == 0;
    return offset;
}

struct LimitCase {
    const char* name;
    int value;      // every coefficient of the run
    int lastValue;  // the one after it
};

class AssemblerLimits : public ::testing::TestWithParam<LimitCase> {
protected:
    static void SetUpTestSuite() { ConverterProbe::calcFoldedHuffTables(); }

    // The assembler's outcome for the store, with a buffer of `size` bytes
    // (and nothing around it, so that a write past it is caught); `written`
    // gets the scan when it fits.
    static zorvcScanAssembler::Result assembleInto(size_t size, CoefficientImage& store, Bytes& written)
    {
        zorvcScanAssembler assembler(ConverterProbe::Huff_Y_UV, ConverterProbe::ZigZagMap, size);
        assembler.reset(tiles);
        assembler.beginFrame(nullptr, tiles);
        assembler.tilesSkipped();
        assembler.endFrame(zorvcScanWindow::Position{nullptr, 0}, nullptr);
        std::vector<unsigned char> buffer(size);
        unsigned char* end = nullptr;
        const zorvcScanAssembler::Result result = assembler.assemble(store.coeffs.data(), tiles, buffer.data(), end);
        if (result == zorvcScanAssembler::scanWritten)
            written.assign(buffer.data(), end);
        return result;
    }
};

// Runs of 1 (never an 0xFF), of 1023 (0xFF bytes all over) and of 37, each
// run one coefficient longer than the last, with each size category for the
// coefficient after it: the scans' lengths step by 1 to 7 bits through every
// remainder of a group.
TEST_P(AssemblerLimits, OverflowsExactlyWhereThePlainEncoderWould)
{
    const LimitCase& limitCase = GetParam();
    int fitting = 0, overflowing = 0;
    for (int coefficients = 900; coefficients < 924; ++coefficients) {
        for (int category = 0; category <= 10; ++category) {
            const int lastValue = category == 0 ? 0 : (1 << (category - 1)) * (limitCase.lastValue < 0 ? -1 : 1);
            CoefficientImage store = storeWith(coefficients, limitCase.value, lastValue);
            const ScanBits scan = scanOf(store);
            const size_t offset = offsetAfterGroups(scan);
            for (size_t size = offset + 5; size <= offset + 10; ++size) {
                SCOPED_TRACE(::testing::Message() << coefficients << " coefficients, last of category " << category
                                                  << ", " << scan.bitCount() << " bits, groups end at " << offset
                                                  << ", buffer of " << size);
                Bytes written;
                const zorvcScanAssembler::Result result = assembleInto(size, store, written);
                if (offset > size - 8) {
                    EXPECT_EQ(zorvcScanAssembler::bufferOverflows, result);
                    ++overflowing;
                } else {
                    ASSERT_EQ(zorvcScanAssembler::scanWritten, result);
                    EXPECT_EQ(scan.segment(), written);
                    ++fitting;
                }
            }
        }
    }
    EXPECT_GT(fitting, 0);
    EXPECT_GT(overflowing, 0);
}

// Scans of whole tiles that end well before their EOI marker never need
// the bit-serial reader.
class NoReferenceReader final : public zorvcReferenceSymbolReader {
public:
    Outcome takeSymbolBitSerial(zorvcScanWindow::Position&, const zorvcHuffmanTree*, int&, int&) override
    {
        ++calls;
        return codeExhausted;
    }
    int calls = 0;
};

// A frame that carries every tile as the encoder codes it: the camera's
// scan goes out as it stands, within the same limit.
TEST_P(AssemblerLimits, ScansPassedOnWholeOverflowWhereThePlainEncoderWould)
{
    const LimitCase& limitCase = GetParam();
    const zorvcFastBlockDecoder::StandardLookupTables& lookup = zorvcFastBlockDecoder::standardLookupTables();
    const zorvcFastBlockDecoder::Tables luma{&lookup.yDC, &lookup.yDCTree, &lookup.yAC, &lookup.yACTree,
                                             &lookup.yACPairs};
    const zorvcFastBlockDecoder::Tables chroma{&lookup.uvDC, &lookup.uvDCTree, &lookup.uvAC, &lookup.uvACTree,
                                               &lookup.uvACPairs};
    int fitting = 0, overflowing = 0;
    for (int coefficients = 900; coefficients < 912; ++coefficients) {
        for (int category = 0; category <= 10; ++category) {
            const int lastValue = category == 0 ? 0 : (1 << (category - 1)) * (limitCase.lastValue < 0 ? -1 : 1);
            CoefficientImage store = storeWith(coefficients, limitCase.value, lastValue);
            const ScanBits scan = scanOf(store);
            Bytes camera = scan.finish();
            const size_t offset = offsetAfterGroups(scan);
            for (size_t size = offset + 6; size <= offset + 9; ++size) {
                SCOPED_TRACE(::testing::Message() << coefficients << " coefficients, last of category " << category
                                                  << ", groups end at " << offset << ", buffer of " << size);
                NoReferenceReader reference;
                zorvcFastBlockDecoder decoder(reference);
                zorvcScanAssembler assembler(ConverterProbe::Huff_Y_UV, ConverterProbe::ZigZagMap, size);
                assembler.reset(tiles);
                CoefficientImage decoded(tilesX, tilesY);
                decoder.beginScan(camera.data(), static_cast<int>(camera.size()), 6 * tiles);
                assembler.beginFrame(camera.data(), tiles);
                std::int16_t predictors[3] = {0, 0, 0};
                for (int tile = 0; tile < tiles; ++tile) {
                    const std::int16_t before[3] = {predictors[0], predictors[1], predictors[2]};
                    zorvcFastBlockDecoder::BlockTrace traces[6];
                    ASSERT_EQ(zorvcBlockOutcome::decoded, decoder.decodeTile(&decoded.at(tile, 0, 0), luma, chroma,
                                                                             predictors, true, traces));
                    assembler.tileDecoded(tile, decoded.coeffs.data(), traces, before);
                }
                assembler.endFrame(decoder.position(), decoder.unstuffedScan());
                ASSERT_TRUE(decoded.coeffs == store.coeffs);
                std::vector<unsigned char> buffer(size);
                unsigned char* end = nullptr;
                const zorvcScanAssembler::Result result =
                    assembler.assemble(decoded.coeffs.data(), tiles, buffer.data(), end);
                EXPECT_EQ(0, reference.calls);
                if (offset > size - 8) {
                    EXPECT_EQ(zorvcScanAssembler::bufferOverflows, result);
                    ++overflowing;
                } else {
                    ASSERT_EQ(zorvcScanAssembler::scanWritten, result);
                    EXPECT_EQ(1, assembler.counts().wholeScans);
                    EXPECT_EQ(scan.segment(), Bytes(buffer.data(), end));
                    ++fitting;
                }
            }
        }
    }
    EXPECT_GT(fitting, 0);
    EXPECT_GT(overflowing, 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, AssemblerLimits,
                         ::testing::Values(LimitCase{"ones", 1, 1}, LimitCase{"largest", 1023, -1},
                                           LimitCase{"mixed", 37, 1}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The limits come from the buffer's size alone.
TEST(AssemblerBufferLimits, DerivedFromTheBufferSize)
{
    const zorvcScanAssembler::BufferLimits limits = zorvcScanAssembler::limitsFor(0x100000);
    EXPECT_EQ(0x100000u, limits.bufferSize);
    EXPECT_EQ(1048568u, limits.lastGroupOffset);
}

}  // namespace
}  // namespace kelvarn_test
