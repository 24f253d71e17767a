#pragma once

// Writes a synthesized stream for a fake camera: whole (DIR/stream.zvk) and
// cut into one file per frame (DIR/frame-NNN.zvk, each from its SOI up to
// the next frame's, or to the end of the stream), so that it can be sent
// frame by frame.

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "zovik_synth.h"

namespace browser_test {

inline void writeBytes(const std::string& path, const unsigned char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline void writeStreamFiles(const std::string& dir, const zovik::StreamSynth& synth)
{
    const zovik::Bytes& stream = synth.stream();
    const auto& frames = synth.frames();
    writeBytes(dir + "/stream.zvk", stream.data(), stream.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t end = i + 1 < frames.size() ? frames[i + 1].begin : stream.size();
        char name[32];
        std::snprintf(name, sizeof name, "/frame-%03zu.zvk", i);
        writeBytes(dir + name, stream.data() + frames[i].begin, end - frames[i].begin);
    }
}

}  // namespace browser_test
