#pragma once

// Helpers shared by the oracle tests: walking the segments of a synthesized
// frame, cutting kelvarn's output into JPEGs, and building scenes quickly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "robust/SpawnProgram.h"
#include "support/RunProgram.h"
#include "zovik_synth.h"

namespace oracle {

using zovik::Bytes;

struct Segment {
    std::size_t offset;  // of the 0xFF
    unsigned char code;
    std::size_t size;  // marker, length and payload
};

// The segments of one frame in stream order, up to and including SOS, then
// EOI and what follows it within the frame. Junk bytes are stepped over the
// way the camera's readers step over them.
inline std::vector<Segment> segmentsOf(const Bytes& s, const zovik::FrameRecord& f)
{
    std::vector<Segment> out;
    auto walk = [&](std::size_t pos, std::size_t end) {
        while (pos < end) {
            if (s[pos] != 0xFF) {
                ++pos;
                continue;
            }
            const unsigned char code = s[pos + 1];
            std::size_t size = 2;
            if (code != 0xD8 && code != 0xD9)
                size += static_cast<std::size_t>(s[pos + 2]) << 8 | s[pos + 3];
            out.push_back({pos, code, size});
            pos += size;
            if (code == 0xDA)
                return;
        }
    };
    walk(f.begin, f.scanBegin);
    walk(f.eoi, f.end);
    return out;
}

inline Segment findSegment(const std::vector<Segment>& segments, unsigned char code)
{
    for (const Segment& s : segments)
        if (s.code == code)
            return s;
    throw std::runtime_error("no such segment in the frame");
}

inline Bytes withInsert(Bytes s, std::size_t at, const Bytes& bytes)
{
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    return s;
}

// Cuts plain Motion JPEG into its frames by reading each JPEG's segments and
// scanning its entropy-coded data for EOI, so a wrong length shows up as a
// frame that does not decode rather than as a shifted split.
inline std::vector<Bytes> splitJpegs(const std::string& mjpeg)
{
    std::vector<Bytes> frames;
    const Bytes s(mjpeg.begin(), mjpeg.end());
    std::size_t pos = 0;
    while (pos + 4 <= s.size()) {
        const std::size_t start = pos;
        if (s[pos] != 0xFF || s[pos + 1] != 0xD8)
            throw std::runtime_error("output frame does not start with SOI");
        pos += 2;
        while (pos + 4 <= s.size() && s[pos + 1] != 0xDA)
            pos += 2 + (static_cast<std::size_t>(s[pos + 2]) << 8 | s[pos + 3]);
        if (pos + 4 > s.size())
            throw std::runtime_error("output frame without SOS");
        pos += 2 + (static_cast<std::size_t>(s[pos + 2]) << 8 | s[pos + 3]);
        while (pos + 1 < s.size() && !(s[pos] == 0xFF && s[pos + 1] == 0xD9))
            pos += s[pos] == 0xFF ? 2 : 1;
        if (pos + 1 >= s.size())
            throw std::runtime_error("output frame without EOI");
        pos += 2;
        frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return frames;
}

// Frame f's camera scan behind the header of a picture of exactly its
// carried tiles, laid out as a rectangle that fits libjpeg-turbo's sides.
// libjpeg-turbo then reads the carried tiles and must meet EOI right after
// them: an extra or missing MCU shows up as a warning.
inline Bytes cameraScanAsJpeg(const Bytes& s, const zovik::FrameRecord& f)
{
    const int n = static_cast<int>(f.carried.size());
    const int maxSide = 65500 / 16;
    int cols = std::min(n, maxSide);
    while (cols > 0 && (n % cols != 0 || n / cols > maxSide))
        --cols;
    if (n == 0 || cols == 0)
        throw std::invalid_argument("cameraScanAsJpeg: the carried tiles make no picture libjpeg-turbo can read");
    const int rows = n / cols;
    zovik::QuantTable ones;
    ones.fill(1);
    const std::vector<std::int16_t> zero(static_cast<std::size_t>(n) * zovik::kTileCoeffs, 0);
    Bytes jpeg = zovik::converterJpeg(16 * cols, 16 * rows, cols, rows, zero, ones, ones);
    jpeg.resize(623);  // the header, up to and including SOS
    jpeg.insert(jpeg.end(), s.begin() + static_cast<std::ptrdiff_t>(f.scanBegin),
                s.begin() + static_cast<std::ptrdiff_t>(f.eoi) + 2);
    return jpeg;
}

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline kelvarn_test::RunResult runKelvarn(const Bytes& input, const std::vector<std::string>& args = {},
                                          std::size_t writeChunk = 0,
                                          const std::vector<std::string>& environment = {})
{
    kelvarn_test::RunOptions options;
    options.input = input;
    options.writeChunk = writeChunk;
    options.environment = environment;
    return kelvarn_test::runProgram(KELVARN_BINARY, args, options);
}

// kelvarn with stdout on a regular file rather than a pipe (the program
// buffers the two differently); stderr is collected as from runKelvarn.
inline kelvarn_test::RunResult runKelvarnToFile(const Bytes& input, const std::vector<std::string>& args = {})
{
    char outPath[] = "/tmp/kelvarn-oracle-out-XXXXXX";
    const int out = mkstemp(outPath);
    if (out < 0)
        throw std::runtime_error("mkstemp failed");
    const std::string inPath = kelvarn_robust::writeTempFile(input);
    std::vector<std::string> argv = {KELVARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const kelvarn_robust::SpawnResult spawned = kelvarn_robust::spawnProgram(argv, inPath, out);
    close(out);
    kelvarn_test::RunResult r;
    r.status = spawned.status;
    r.err = spawned.err;
    r.out = kelvarn_robust::readFile(outPath);
    unlink(outPath);
    unlink(inPath.c_str());
    return r;
}

// Frames of a scene, compressed.
inline std::vector<zovik::Coefficients> scenePictures(const zovik::SceneConfig& scene, int frames, int quality)
{
    std::vector<zovik::Coefficients> pictures;
    for (int f = 0; f < frames; ++f)
        pictures.push_back(zovik::compressPicture(zovik::renderScene(scene, f), quality));
    return pictures;
}

inline zovik::SceneConfig scene(int width, int height, std::uint32_t seed = 1)
{
    zovik::SceneConfig s;
    s.width = width;
    s.height = height;
    s.seed = seed;
    return s;
}

}  // namespace oracle
