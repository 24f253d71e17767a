// make_serve_stream OUT_DIR WIDTHxHEIGHT FRAMES: the camera stream of the
// serve benchmark, a scene of moving objects over a textured wall.
//
// Writes OUT_DIR/frame-NNN.zvk (each frame from its SOI up to the next
// one's), OUT_DIR/stream.zvk (the whole stream) and OUT_DIR/parts.txt, one
// line "INDEX HASH SIZE" per frame: the fingerprint (zorvcPartHash.h) and size
// of the JPEG the converter makes of it. The first frame codes every tile,
// so a camera may send the frames in a loop: after frame N-1 comes frame 0
// again, which replaces the whole picture, and frame k converts to the same
// JPEG on every pass.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>

#include "zorvcPartHash.h"
#include "zovik_synth.h"

namespace {

void writeBytes(const std::string& path, const unsigned char* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeFiles(const std::string& dir, const zovik::StreamSynth& synth)
{
    const zovik::Bytes& stream = synth.stream();
    const auto& frames = synth.frames();
    writeBytes(dir + "/stream.zvk", stream.data(), stream.size());
    std::ofstream parts(dir + "/parts.txt");
    std::set<std::uint64_t> seen;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t end = i + 1 < frames.size() ? frames[i + 1].begin : stream.size();
        char name[32];
        std::snprintf(name, sizeof name, "/frame-%03zu.zvk", i);
        writeBytes(dir + name, stream.data() + frames[i].begin, end - frames[i].begin);
        const zovik::Bytes& jpeg = frames[i].jpeg;
        const std::uint64_t hash = serve_bench::partHash(jpeg.data(), jpeg.size());
        // Two frames with one fingerprint could not be told apart.
        if (!seen.insert(hash).second) throw std::runtime_error("two frames convert to the same JPEG");
        parts << i << ' ' << std::hex << hash << std::dec << ' ' << jpeg.size() << '\n';
    }
    if (!parts) throw std::runtime_error("cannot write " + dir + "/parts.txt");
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 0, height = 0;
    const int frames = argc == 4 ? std::atoi(argv[3]) : 0;
    if (argc != 4 || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 16 || height < 16 ||
        frames < 2 || frames > 1000) {
        std::cerr << "usage: make_serve_stream OUT_DIR WIDTHxHEIGHT FRAMES (2 to 1000)\n";
        return 2;
    }
    try {
        zovik::SceneConfig scene;
        scene.width = width;
        scene.height = height;
        scene.objects = 3;
        scene.speed = 6;
        zovik::StreamSynth synth(7);
        zovik::FrameLayout first;
        first.tiles = zovik::TileChoice::NoBitmap;
        for (int f = 0; f < frames; ++f)
            synth.addFrame(zovik::compressPicture(zovik::renderScene(scene, f), 75),
                           f == 0 ? first : zovik::FrameLayout{});
        writeFiles(argv[1], synth);
    } catch (const std::exception& e) {
        std::cerr << "make_serve_stream: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
