#include "bench/BenchCases.h"

#include <string>

#include "tools/zovik_synth.h"

namespace kelvarn_bench {

namespace {

// JPEG quality of the synthesized camera: a typical surveillance setting.
const int cameraQuality = 80;

// The moving scene. Objects keep a fixed stripe pattern, so a tile changes
// where an object's outline passes; the number of objects is chosen so that
// about 5% of the tiles change from frame to frame at every size.
zovik::SceneConfig sceneFor(int width, int height)
{
    zovik::SceneConfig scene;
    scene.width = width;
    scene.height = height;
    scene.objects = width >= 1280 ? 3 : 2;
    scene.speed = width >= 1920 ? 3 : 2;
    scene.noise = 0;
    scene.seed = 7;
    return scene;
}

zovik::FrameLayout layoutFor(FrameKind kind)
{
    zovik::FrameLayout layout;
    layout.tiles = kind == FrameKind::Intra ? zovik::TileChoice::All : zovik::TileChoice::Changed;
    return layout;
}

zovik::FrameLayout firstFrameLayout()
{
    zovik::FrameLayout layout;
    layout.tiles = zovik::TileChoice::All;
    return layout;
}

}  // namespace

const char* kindName(FrameKind kind)
{
    return kind == FrameKind::Intra ? "intra" : "delta";
}

BenchCase makeCase(const CaseSetup& setup)
{
    BenchCase result;
    result.setup = setup;
    result.name = std::to_string(setup.width) + "x" + std::to_string(setup.height) + " " + kindName(setup.kind);

    const zovik::SceneConfig scene = sceneFor(setup.width, setup.height);
    zovik::StreamSynth synth(scene.seed);
    synth.addFrame(zovik::compressPicture(zovik::renderScene(scene, 0), cameraQuality), firstFrameLayout());

    size_t carried = 0;
    for (int f = 1; f <= setup.frames; ++f) {
        const zovik::FrameRecord& record =
            synth.addFrame(zovik::compressPicture(zovik::renderScene(scene, f), cameraQuality), layoutFor(setup.kind));
        carried += record.carried.size();
        result.timedStreamBytes += record.end - record.begin;
        result.jpegs.push_back(record.jpeg);
    }
    synth.appendTrailer();
    result.stream = synth.stream();

    const double tiles = double(synth.frames().back().tilesX) * synth.frames().back().tilesY;
    result.carriedShare = tiles > 0 ? double(carried) / (tiles * setup.frames) : 0;
    return result;
}

Bytes makeLongStream(int width, int height, FrameKind kind, int frames)
{
    const zovik::SceneConfig scene = sceneFor(width, height);
    zovik::StreamSynth synth(scene.seed);
    for (int f = 0; f < frames; ++f) {
        const zovik::Coefficients picture = zovik::compressPicture(zovik::renderScene(scene, f), cameraQuality);
        synth.addFrame(picture, f == 0 ? firstFrameLayout() : layoutFor(kind));
    }
    synth.appendTrailer();
    return synth.stream();
}

}  // namespace kelvarn_bench
