// libjpeg-turbo as the independent oracle: its coefficient writer produces
// the scans we decode, its reader decodes the JPEG we emit, and its entropy
// coder, with the same standard tables and padding, must produce exactly
// our entropy-coded segment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "scan/DecoderFixture.h"

using namespace kelvarn_test;

namespace {

// Coefficients of the kinds a camera produces and a few it rarely does:
// long zero runs, the last zigzag position set, the largest AC values, DC
// steps of up to 2046 between neighbours of one component. DC stays within
// +-1023, so tiles of different images may sit side by side.
CoefficientImage randomImage(int tilesX, int tilesY, unsigned seed)
{
    std::mt19937 random(seed);
    CoefficientImage image(tilesX, tilesY);
    int dc[3] = {0, 0, 0};
    for (int t = 0; t < tilesX * tilesY; ++t) {
        for (int b = 0; b < 6; ++b) {
            const int component = b < 4 ? 0 : b - 3;
            const int step = static_cast<int>(random() % 4093) - 2046;
            int next = dc[component] + (random() % 3 == 0 ? step : step / 64);
            if (next > 1023 || next < -1023)
                next = dc[component] > 0 ? dc[component] - std::abs(step) : dc[component] + std::abs(step);
            if (next > 1023 || next < -1023)
                next = 0;
            dc[component] = next;
            image.at(t, b, 0) = static_cast<std::int16_t>(next);

            const int style = random() % 6;
            for (int k = 1; k < 64; ++k) {
                int value = 0;
                switch (style) {
                case 0:  // empty block
                    break;
                case 1:  // dense, small
                    value = static_cast<int>(random() % 9) - 4;
                    break;
                case 2:  // sparse, any size
                    if (random() % 12 == 0)
                        value = static_cast<int>(random() % 2047) - 1023;
                    break;
                case 3:  // low frequencies only
                    if (k < 10)
                        value = static_cast<int>(random() % 201) - 100;
                    break;
                case 4:  // a long run, then the last positions
                    if (k == 1 || k >= 61)
                        value = random() % 2 ? 1023 : -1023;
                    break;
                default:  // every magnitude class
                    if (random() % 3 == 0)
                        value = (random() % 2 ? 1 : -1) * (1 << (random() % 10));
                    break;
                }
                image.at(t, b, ConverterProbe::ZigZagMap[k]) = static_cast<std::int16_t>(value);
            }
        }
    }
    return image;
}

class RoundTrip : public DecoderFixture {
protected:
    std::uint16_t quantY[64];
    std::uint16_t quantUV[64];

    void SetUp() override
    {
        DecoderFixture::SetUp();
        for (int i = 0; i < 64; ++i) {
            quantY[i] = static_cast<std::uint16_t>(1 + (i * 7) % 255);
            quantUV[i] = static_cast<std::uint16_t>(2 + (i * 13) % 250);
        }
    }

    Bytes reference(const CoefficientImage& image)
    {
        std::string error;
        Bytes jpeg = libjpegWriteCoefficients(image, quantY, quantUV, &error);
        EXPECT_FALSE(jpeg.empty()) << error;
        return jpeg;
    }

    // Hands the libjpeg file's scan to the converter, the way the stream
    // decoder would: from after SOS through EOI.
    void feed(const Bytes& jpeg, int tilesX, int tilesY, Bytes* bitmap, int width, int height)
    {
        Bytes dqt0 = dqtValues(jpeg, 0);
        Bytes dqt1 = dqtValues(jpeg, 1);
        converter->setYQuantizationTable(dqt0.data());
        converter->setUVQuantizationTable(dqt1.data());
        Bytes scan = entropyCodedSegment(jpeg);
        scan.push_back(0xFF);
        scan.push_back(0xD9);
        Frame frame = frameOf(tilesX, tilesY, scan, bitmap);
        frame.width = width;
        frame.height = height;
        sweep(frame);
    }

    void expectDecodesTo(const CoefficientImage& expected, int width, int height)
    {
        DecodedJpeg decoded;
        std::string error;
        ASSERT_TRUE(libjpegReadCoefficients(lastJpeg(), &decoded, &error)) << error;
        EXPECT_EQ(width, decoded.width);
        EXPECT_EQ(height, decoded.height);
        ASSERT_EQ(expected.tilesX, decoded.image.tilesX);
        ASSERT_EQ(expected.tilesY, decoded.image.tilesY);
        int mismatches = 0;
        for (size_t i = 0; i < expected.coeffs.size() && mismatches < 10; ++i) {
            if (expected.coeffs[i] != decoded.image.coeffs[i]) {
                ++mismatches;
                ADD_FAILURE() << "tile " << i / 384 << " block " << i / 64 % 6 << " index " << i % 64 << ": "
                              << expected.coeffs[i] << " expected, " << decoded.image.coeffs[i] << " decoded";
            }
        }
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(quantY[i], decoded.quant[0][i]);
            EXPECT_EQ(quantUV[i], decoded.quant[1][i]);
        }
    }

};

TEST_F(RoundTrip, WholeFramesMatchLibjpegCoefficientsAndBytes)
{
    const struct {
        int tilesX;
        int tilesY;
        unsigned seed;
    } cases[] = {{1, 1, 1}, {4, 3, 2}, {7, 5, 3}, {20, 15, 4}};
    for (const auto& c : cases) {
        const CoefficientImage image = randomImage(c.tilesX, c.tilesY, c.seed);
        const Bytes jpeg = reference(image);
        feed(jpeg, c.tilesX, c.tilesY, nullptr, 16 * c.tilesX, 16 * c.tilesY);
        ASSERT_EQ(0, backEnd.errors);
        ASSERT_FALSE(log.frames.empty());
        EXPECT_EQ(entropyCodedSegment(jpeg), log.rows[16]) << c.tilesX << "x" << c.tilesY;
        expectDecodesTo(image, 16 * c.tilesX, 16 * c.tilesY);
    }
}

// The real picture size goes only into our SOF; libjpeg-turbo still finds
// every coded block, edge MCUs included.
TEST_F(RoundTrip, PictureSizeNotAMultipleOfSixteen)
{
    const CoefficientImage image = randomImage(7, 4, 11);
    feed(reference(image), 7, 4, nullptr, 100, 50);
    ASSERT_EQ(0, backEnd.errors);
    expectDecodesTo(image, 100, 50);
}

// A frame with a bitmap carries its tiles as a scan of those tiles alone,
// DC prediction running through them: libjpeg's scan of a one-row image
// of just those tiles is such a scan.
TEST_F(RoundTrip, BitmapFramesUpdateOnlyTheirTiles)
{
    const int tilesX = 5;
    const int tilesY = 3;
    CoefficientImage store = randomImage(tilesX, tilesY, 21);
    feed(reference(store), tilesX, tilesY, nullptr, 80, 48);
    ASSERT_EQ(0, backEnd.errors);

    const std::vector<std::vector<int>> updates = {{0, 4, 5, 14}, {7}, {1, 2, 3, 8, 9, 10, 11, 12, 13}};
    unsigned seed = 100;
    for (const std::vector<int>& present : updates) {
        CoefficientImage carried = randomImage(static_cast<int>(present.size()), 1, seed++);
        Bytes bitmap(2, 0);
        for (size_t n = 0; n < present.size(); ++n) {
            const int tile = present[n];
            bitmap[tile / 8] = static_cast<unsigned char>(bitmap[tile / 8] | (0x80 >> (tile % 8)));
            std::copy(carried.coeffs.begin() + n * 384, carried.coeffs.begin() + (n + 1) * 384,
                      store.coeffs.begin() + tile * 384);
        }
        const int tilesBefore = backEnd.tiles;
        feed(reference(carried), tilesX, tilesY, &bitmap, 80, 48);
        ASSERT_EQ(0, backEnd.errors);
        EXPECT_EQ(static_cast<int>(present.size()), backEnd.tiles - tilesBefore);
        expectDecodesTo(store, 80, 48);
        // The whole store re-coded is what libjpeg makes of it.
        EXPECT_EQ(entropyCodedSegment(reference(store)), log.rows[16]);
    }
}

}  // namespace
