/*
 * Synthesizes the benchmark's camera streams. A scene is rendered and compressed into
 * coefficients, and a stream synthesizer then adds each picture with a layout that says which
 * tiles the frame carries. Both stream makers send a full frame first, then frames of the
 * requested kind, then a trailer. Compressed pictures sit in one cache for the whole process,
 * unlocked, so cases that differ only in kind or share code the same pictures.
 */
#include "bench/BenchCases.h"

#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "tools/zovik_synth.h"

namespace kelvarn_bench {

namespace {

// The camera's JPEG quality: a typical surveillance setting for light
// content, a finer one with sensor noise for dense content.
int qualityOf(Content content)
{
    return content == Content::Light ? 80 : 85;
}

// The moving scene. Objects keep a fixed stripe pattern, so a tile changes
// where an object's outline passes; the number of objects is chosen so that
// about 5% of the tiles change from frame to frame at every size.
zovik::SceneConfig sceneFor(int width, int height, Content content)
{
    zovik::SceneConfig scene;
    scene.width = width;
    scene.height = height;
    // 1280x960 gets 3 objects at speed 2, 1920x1088 gets 3 at speed 3, and widths below 1280 get 2
    // at speed 2.
    scene.objects = width >= 1280 ? 3 : 2;
    scene.speed = width >= 1920 ? 3 : 2;
    scene.noise = content == Content::Dense ? 6 : 0;
    scene.noiseShare = 0.5;
    scene.seed = 7;
    return scene;
}

// The key needs no quality or scene settings, because both follow from size and content. A new
// setting that varies independently would have to join the key, or stale pictures would be
// returned.
std::map<std::tuple<int, int, Content, int>, zovik::Coefficients>& pictureCache()
{
    static std::map<std::tuple<int, int, Content, int>, zovik::Coefficients> cache;
    return cache;
}

const zovik::Coefficients& pictureAt(int width, int height, Content content, int frame)
{
    // Looking up a new key inserts an empty slot, and empty coefficients mean it is still to be
    // filled. Map entries stay put when others are inserted, so the returned reference holds until
    // forgetPictures clears the cache.
    auto& slot = pictureCache()[std::make_tuple(width, height, content, frame)];
    if (slot.coeffs.empty())
        slot = zovik::compressPicture(zovik::renderScene(sceneFor(width, height, content), frame), qualityOf(content));
    return slot;
}

zovik::FrameLayout layoutFor(const CaseSetup& setup)
{
    zovik::FrameLayout layout;
    switch (setup.kind) {
    case FrameKind::Intra:
        layout.tiles = zovik::TileChoice::All;
        break;
    case FrameKind::Delta:
        layout.tiles = zovik::TileChoice::Changed;
        break;
    case FrameKind::Clustered:
        layout.tiles = zovik::TileChoice::Block;
        layout.randomShare = setup.share;
        break;
    case FrameKind::Scattered:
        layout.tiles = zovik::TileChoice::Random;
        layout.randomShare = setup.share;
        break;
    }
    return layout;
}

// Serves frame 0 whatever the kind, as a delta has no earlier frame to differ from.
zovik::FrameLayout firstFrameLayout()
{
    zovik::FrameLayout layout;
    layout.tiles = zovik::TileChoice::All;
    return layout;
}

}  // namespace

const char* kindName(FrameKind kind)
{
    switch (kind) {
    case FrameKind::Intra:
        return "intra";
    case FrameKind::Delta:
        return "delta";
    case FrameKind::Clustered:
        return "block";
    case FrameKind::Scattered:
        return "scatter";
    }
    return "?";
}

const char* contentName(Content content)
{
    return content == Content::Light ? "light" : "dense";
}

std::string caseName(const CaseSetup& setup)
{
    std::string name = std::to_string(setup.width) + "x" + std::to_string(setup.height) + " " +
                       contentName(setup.content) + " " + kindName(setup.kind);
    if (setup.kind == FrameKind::Clustered || setup.kind == FrameKind::Scattered) {
        char share[16];
        // A share of 0.02 prints as 2% and 0.005 as 0.5%, since %g drops trailing zeros.
        std::snprintf(share, sizeof share, " %g%%", 100 * setup.share);
        name += share;
    }
    return name;
}

void forgetPictures()
{
    pictureCache().clear();
}

BenchCase makeCase(const CaseSetup& setup)
{
    BenchCase result;
    result.setup = setup;
    result.name = caseName(setup);

    zovik::StreamSynth synth(7);
    synth.addFrame(pictureAt(setup.width, setup.height, setup.content, 0), firstFrameLayout());

    size_t carried = 0;
    for (int f = 1; f <= setup.frames; ++f) {
        const zovik::FrameRecord& record =
            synth.addFrame(pictureAt(setup.width, setup.height, setup.content, f), layoutFor(setup));
        carried += record.carried.size();
        result.timedStreamBytes += record.end - record.begin;
        result.jpegs.push_back(record.jpeg);
    }
    // Added after the loop, so its bytes are not counted in timedStreamBytes.
    synth.appendTrailer();
    result.stream = synth.stream();

    const double tiles = double(synth.frames().back().tilesX) * synth.frames().back().tilesY;
    // With 4800 tiles per frame and 40 timed frames, 3840 carried tiles give 3840 / 192000 = 0.02.
    result.carriedShare = tiles > 0 ? double(carried) / (tiles * setup.frames) : 0;
    return result;
}

// Here setup.frames includes the opening full frame, while makeCase adds that frame on top: 5
// means five frames here and six there.
Bytes makeLongStream(const CaseSetup& setup, Bytes* expected)
{
    zovik::StreamSynth synth(7);
    for (int f = 0; f < setup.frames; ++f)
        synth.addFrame(pictureAt(setup.width, setup.height, setup.content, f),
                       f == 0 ? firstFrameLayout() : layoutFor(setup));
    synth.appendTrailer();
    if (expected != nullptr)
        *expected = synth.expectedStdout();
    return synth.stream();
}

ContentFigures contentFigures(int width, int height, Content content)
{
    const zovik::Coefficients& picture = pictureAt(width, height, content, 0);
    std::vector<const std::int16_t*> tiles;
    for (int t = 0; t < picture.tileCount(); ++t)
        tiles.push_back(picture.tile(t));
    const size_t scanBytes = zovik::entropyCodeTiles(tiles).size();
    size_t nonZeroAc = 0;
    // Every 64th coefficient, starting at index 0, is a block's DC value and is left out; each
    // true condition adds 1.
    for (size_t i = 0; i < picture.coeffs.size(); ++i)
        nonZeroAc += i % 64 != 0 && picture.coeffs[i] != 0;
    // A 4:2:0 tile has four luma and two chroma blocks, so 4800 tiles make 28800 blocks.
    const double blocks = 6.0 * picture.tileCount();
    return {double(scanBytes) / picture.tileCount(), double(nonZeroAc) / blocks};
}

}  // namespace kelvarn_bench
