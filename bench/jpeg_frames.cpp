// jpeg_frames: libjpeg-turbo's side of the whole-process comparison. Reads
// a Motion JPEG file (kelvarn's own output) on stdin and treats every JPEG
// in it the way one of the yardsticks does, as a process of its own:
//
//   jpeg_frames transcode   jpeg_read_coefficients + jpeg_write_coefficients,
//                           each result written to stdout
//   jpeg_frames decode      jpeg_read_coefficients alone, nothing written
//   jpeg_frames pixel       decode to RGB and encode again, written to stdout
//   jpeg_frames copy        each frame copied to a buffer and written out
//
// So its start-up, reading and writing are paid like kelvarn's.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/LibjpegPaths.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readAll(int fd)
{
    Bytes data;
    unsigned char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    return data;
}

struct Span {
    const unsigned char* data;
    size_t size;
};

// The JPEGs of a Motion JPEG file: segments are stepped over by their
// lengths, the entropy-coded data is searched for EOI.
std::vector<Span> splitFrames(const Bytes& s)
{
    std::vector<Span> frames;
    size_t pos = 0;
    while (pos + 4 <= s.size() && s[pos] == 0xFF && s[pos + 1] == 0xD8) {
        const size_t start = pos;
        pos += 2;
        while (pos + 4 <= s.size() && s[pos] == 0xFF && s[pos + 1] != 0xDA)
            pos += 2 + (static_cast<size_t>(s[pos + 2]) << 8 | s[pos + 3]);
        if (pos + 4 > s.size())
            break;
        pos += 2 + (static_cast<size_t>(s[pos + 2]) << 8 | s[pos + 3]);
        while (pos + 1 < s.size() && !(s[pos] == 0xFF && s[pos + 1] == 0xD9))
            pos += s[pos] == 0xFF ? 2 : 1;
        if (pos + 1 >= s.size())
            break;
        pos += 2;
        frames.push_back({s.data() + start, pos - start});
    }
    return frames;
}

bool writeOut(const unsigned char* data, size_t size)
{
    return std::fwrite(data, size, 1, stdout) == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "transcode" && mode != "decode" && mode != "pixel" && mode != "copy") {
        std::fprintf(stderr, "usage: jpeg_frames transcode|decode|pixel|copy < frames.mjpg > out\n");
        return 2;
    }
    const Bytes input = readAll(0);
    const std::vector<Span> frames = splitFrames(input);
    bool ok = true;
    size_t sink = 0;
    if (mode == "transcode") {
        kelvarn_bench::LibjpegTranscoder transcoder;
        for (const Span& f : frames) {
            const size_t size = transcoder.transcode(f.data, f.size);
            ok = writeOut(transcoder.output(), size) && ok;
        }
    } else if (mode == "decode") {
        kelvarn_bench::LibjpegCoefficientDecoder decoder;
        for (const Span& f : frames)
            sink += decoder.decode(f.data, f.size);
    } else if (mode == "pixel") {
        kelvarn_bench::LibjpegPixelRoundTrip roundTrip;
        for (const Span& f : frames) {
            const size_t size = roundTrip.roundTrip(f.data, f.size);
            ok = writeOut(roundTrip.output(), size) && ok;
        }
    } else {
        Bytes copy(1 << 20);
        for (const Span& f : frames) {
            if (copy.size() < f.size)
                copy.resize(f.size);
            std::memcpy(copy.data(), f.data, f.size);
            ok = writeOut(copy.data(), f.size) && ok;
        }
    }
    std::fprintf(stderr, "%zu frames (%zu)\n", frames.size(), sink & 1);
    return ok ? 0 : 1;
}
