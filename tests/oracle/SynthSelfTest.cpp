// Checks on the oracle itself, without kelvarn: the streams have the camera's
// layout, the camera scans hold the carried tiles, and every expected JPEG is
// a valid JPEG of the store the model says the converter holds.

#include <gtest/gtest.h>

#include <algorithm>

#include "OracleSupport.h"

namespace {

using namespace oracle;
using zovik::FrameLayout;
using zovik::TileChoice;

// Flattens a frame to its marker codes in stream order, so a whole layout can be compared with one
// list.
std::vector<unsigned char> codesOf(const Bytes& s, const zovik::FrameRecord& f)
{
    std::vector<unsigned char> codes;
    for (const Segment& seg : segmentsOf(s, f))
        codes.push_back(seg.code);
    return codes;
}

TEST(SynthLayout, FramesHaveTheCameraSegmentOrder)
{
    const zovik::Coefficients p = zovik::compressPicture(zovik::renderScene(scene(48, 32), 0), 75);
    struct Case {
        const char* name;
        FrameLayout layout;
        std::vector<unsigned char> codes;
    };
    // With no bitmap, both 0xFE segments expected for this layout are comments. In the bare case
    // the second 0xFE is the tile bitmap instead.
    FrameLayout full;
    full.tiles = TileChoice::NoBitmap;
    full.comments = zovik::CommentForm::SignatureAndTagged;
    FrameLayout bare;
    bare.tables = false;
    bare.sof = false;
    // The APP13 segment (0xED) comes after EOI in the expected list, so a frame's last segment
    // need not be its EOI.
    bare.app13 = true;
    FrameLayout combined;
    combined.dht = zovik::HuffmanSegments::Combined;
    // Junk must not show up in the codes: the expected list has no entry for it, only one 0xC4
    // where the full layout has four.
    combined.junk = 4;
    FrameLayout noDht;
    noDht.dht = zovik::HuffmanSegments::None;
    noDht.sof = false;
    const std::vector<Case> cases = {
        {"full", full, {0xD8, 0xE0, 0xFE, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9}},
        {"bare", bare, {0xD8, 0xE0, 0xFE, 0xFE, 0xDA, 0xD9, 0xED}},
        {"combined", combined, {0xD8, 0xE0, 0xFE, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}},
        {"noDht", noDht, {0xD8, 0xE0, 0xFE, 0xFE, 0xDB, 0xDB, 0xDA, 0xD9}},
    };
    for (const Case& c : cases) {
        // A fresh synthesizer per case, so no case inherits the size or tile state left by the one
        // before.
        zovik::StreamSynth synth(3);
        synth.addFrame(p, full);  // the frames below keep its size
        const zovik::FrameRecord& f = synth.addFrame(p, c.layout);
        EXPECT_EQ(codesOf(synth.stream(), f), c.codes) << c.name;
        EXPECT_EQ(synth.stream()[f.eoi], 0xFF) << c.name;
        EXPECT_EQ(synth.stream()[f.eoi + 1], 0xD9) << c.name;
    }
}

TEST(SynthLayout, JunkNeverContainsAMarkerByte)
{
    const zovik::Coefficients p = zovik::compressPicture(zovik::renderScene(scene(48, 32), 0), 75);
    // Equal seeds and the same picture leave the junk setting as the only difference between the
    // two streams.
    zovik::StreamSynth plain(9), junky(9);
    FrameLayout layout;
    layout.tiles = TileChoice::NoBitmap;
    plain.addFrame(p, layout);
    layout.junk = 6;
    junky.addFrame(p, layout);
    // Same segments, extra bytes between them: none of them may be 0xFF.
    const auto a = segmentsOf(plain.stream(), plain.frames()[0]);
    const auto b = segmentsOf(junky.stream(), junky.frames()[0]);
    ASSERT_EQ(a.size(), b.size());
    // Without this check the loop below would also pass if no junk had been inserted at all.
    EXPECT_GT(junky.stream().size(), plain.stream().size());
    // Starts at 1 because each gap is measured from the end of the preceding segment.
    for (std::size_t i = 1; i < b.size(); ++i) {
        const std::size_t gapStart = b[i - 1].offset + b[i - 1].size;
        // Entropy-coded data may legitimately hold 0xFF, stuffed as 0xFF 0x00, so the bytes
        // between SOS and the next marker cannot be held to the junk rule.
        if (b[i - 1].code == 0xDA)
            continue;  // the scan follows SOS directly
        for (std::size_t k = gapStart; k < b[i].offset; ++k)
            EXPECT_NE(junky.stream()[k], 0xFF);
    }
}

TEST(SynthLayout, TileBitmapIsRasterOrderMsbFirstWithoutRowPadding)
{
    // 5 x 3 tiles: row 1 starts inside the first byte.
    const zovik::Coefficients p = zovik::compressPicture(zovik::renderScene(scene(80, 48), 0), 75);
    zovik::StreamSynth synth(5);
    FrameLayout layout;
    layout.tiles = TileChoice::Random;
    const zovik::FrameRecord& f = synth.addFrame(p, layout);
    const Segment map = segmentsOf(synth.stream(), f)[3];
    ASSERT_EQ(map.code, 0xFE);
    // 4 bytes of marker and length, 12 bytes ahead of the bitmap, then the bitmap. It has to be an
    // ASSERT, since the loop below reads both bitmap bytes through a raw pointer.
    ASSERT_EQ(map.size, 4u + 12u + 2u);  // ceil(15 / 8) bitmap bytes
    const unsigned char* bits = &synth.stream()[map.offset + 4 + 12];
    for (int t = 0; t < 15; ++t) {
        // Tile 5, the first of row 1, is bit 2 of byte 0 (7 - 5 % 8). Were rows padded to whole
        // bytes, it would be the top bit of byte 1.
        const bool set = (bits[t / 8] >> (7 - t % 8)) & 1;
        const bool carried = std::find(f.carried.begin(), f.carried.end(), t) != f.carried.end();
        EXPECT_EQ(set, carried) << "tile " << t;
    }
}

TEST(SynthLayout, BlockChoiceCarriesOneRectangleOfAboutTheShare)
{
    // 20 x 15 tiles; a quarter of them is a 10 x 8 rectangle (sides rounded).
    const zovik::Coefficients p = zovik::compressPicture(zovik::renderScene(scene(320, 240), 0), 75);
    zovik::StreamSynth synth(4);
    FrameLayout layout;
    layout.tiles = TileChoice::Block;
    layout.randomShare = 0.25;
    const zovik::FrameRecord& f = synth.addFrame(p, layout);
    // Halving both sides gives 10 and 7.5, the latter rounded up to 8, hence 80 tiles rather than
    // the exact quarter of 75.
    ASSERT_EQ(f.carried.size(), 80u);
    // The rectangle's position is left open: its corner is taken from the first carried tile, and
    // the rest must follow in raster order. Entry 13, for example, must be row y0 + 1, column x0 +
    // 3.
    const int x0 = f.carried.front() % 20, y0 = f.carried.front() / 20;
    for (std::size_t i = 0; i < f.carried.size(); ++i)
        EXPECT_EQ(f.carried[i], (y0 + static_cast<int>(i) / 10) * 20 + x0 + static_cast<int>(i) % 10) << i;
    // A share of zero must give no tiles at all, not a rectangle rounded up to some smallest size.
    layout.randomShare = 0;
    EXPECT_TRUE(synth.addFrame(p, layout).carried.empty());
}

TEST(SynthScan, CarriedTilesDecodeFromTheCameraScan)
{
    // 100 x 50 is no multiple of the 16-pixel tile, so the 7 x 4 grid has partly covered tiles at
    // its right and bottom edges.
    const zovik::Coefficients p = zovik::compressPicture(zovik::renderScene(scene(100, 50), 2), 85);
    zovik::StreamSynth synth(11);
    FrameLayout layout;
    layout.tiles = TileChoice::Random;
    const zovik::FrameRecord& f = synth.addFrame(p, layout);
    ASSERT_FALSE(f.carried.empty());

    // libjpeg-turbo must read back exactly the carried tiles, and nothing after them.
    std::vector<std::string> warnings;
    // The rebuilt JPEG holds only the carried tiles, closely packed, so its tile i is picture tile
    // f.carried[i]. libjpeg reports a short scan or surplus data as a warning and still returns
    // coefficients, which is why the warnings are checked too.
    const zovik::Coefficients back = zovik::readCoefficients(cameraScanAsJpeg(synth.stream(), f), &warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{});
    const int n = static_cast<int>(f.carried.size());
    ASSERT_EQ(back.tileCount(), n);
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(std::equal(back.tile(i), back.tile(i) + zovik::kTileCoeffs, p.tile(f.carried[i]))) << "tile " << i;
}

TEST(SynthExpected, EveryExpectedJpegHoldsTheModelStore)
{
    zovik::SceneConfig s = scene(100, 50);
    s.objects = 2;
    const auto pictures = scenePictures(s, 4, 70);
    zovik::StreamSynth synth(2);
    // The comparisons with f.store below depend on this.
    synth.keepStores(true);
    FrameLayout first;
    first.tiles = TileChoice::NoBitmap;
    synth.addFrame(pictures[0], first);
    // Two random frames in a row may leave tiles of older pictures in the store, so the expected
    // JPEG has to follow the store and not the current picture.
    FrameLayout random;
    random.tiles = TileChoice::Random;
    synth.addFrame(pictures[1], random);
    synth.addFrame(pictures[2], random);
    synth.addFrame(pictures[3]);
    for (const zovik::FrameRecord& f : synth.frames()) {
        // A three-component SOS segment is 14 bytes long, so its marker must sit 14 bytes before
        // the end of the header, at offset 609.
        ASSERT_EQ(f.jpeg[623 - 14], 0xFF);
        ASSERT_EQ(f.jpeg[623 - 13], 0xDA) << "623 header bytes end with SOS";
        const zovik::Coefficients c = zovik::readCoefficients(f.jpeg);
        EXPECT_EQ(c.width, 100);
        EXPECT_EQ(c.height, 50);
        EXPECT_EQ(c.coeffs, f.store);
        EXPECT_EQ(c.lumaQuant, pictures[0].lumaQuant);
        // Reading coefficients stops short of producing pixels, so a full decode is run as well.
        // The size must be the true 100 x 50, not the tile grid's 112 x 64.
        EXPECT_EQ(zovik::decodePixels(f.jpeg).rgb.size(), 100u * 50u * 3u);
    }
    // Nothing is claimed for frames 1 and 2, whose random choice may have left out changed tiles.
    EXPECT_TRUE(synth.frames()[0].storeMatchesPicture);
    EXPECT_TRUE(synth.frames()[3].storeMatchesPicture);  // changed tiles bring the store up to date
    EXPECT_EQ(synth.frames()[3].store, pictures[3].coeffs);
}

TEST(SynthExpected, SameSeedSameStream)
{
    const auto pictures = scenePictures(scene(64, 48), 2, 75);
    // Each call starts a new synthesizer, and both random tiles and junk are switched on so that
    // the seeded choices of either kind are covered.
    auto build = [&] {
        zovik::StreamSynth synth(21);
        FrameLayout layout;
        layout.tiles = TileChoice::Random;
        layout.junk = 3;
        for (const auto& p : pictures)
            synth.addFrame(p, layout);
        return synth.stream();
    };
    EXPECT_EQ(build(), build());
    // Both builds share pictures rendered once, so repeatable rendering needs its own check.
    EXPECT_EQ(zovik::renderScene(scene(64, 48), 5).rgb, zovik::renderScene(scene(64, 48), 5).rgb);
}

TEST(SynthExpected, RejectsFramesTheCameraCannotSend)
{
    const zovik::Coefficients p = zovik::compressPicture(zovik::renderScene(scene(48, 32), 0), 75);
    zovik::StreamSynth synth;
    FrameLayout noSof;
    // No earlier frame has set a size here, unlike in the segment order test, where a full frame
    // goes first.
    noSof.sof = false;  // would announce 640x480
    EXPECT_THROW(synth.addFrame(p, noSof), std::invalid_argument);
    FrameLayout noTablesNoMap;
    // The SOF setting stays at its default, so this rejection has to come from combining absent
    // tables with an absent bitmap.
    noTablesNoMap.tables = false;
    noTablesNoMap.tiles = TileChoice::NoBitmap;
    EXPECT_THROW(synth.addFrame(p, noTablesNoMap), std::invalid_argument);
}

}  // namespace
