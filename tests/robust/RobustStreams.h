#pragma once

// Synthesized streams for the robustness tests, and small helpers around
// them: a handful of short camera streams of awkward shapes, and the frame
// arithmetic the properties need (which frames a prefix of a stream
// completes).

#include <cstddef>
#include <string>
#include <vector>

#include "zovik_synth.h"

namespace kelvarn_robust {

using Bytes = std::vector<unsigned char>;

struct StreamRecipe {
    const char* name;
    int width;
    int height;
    int frames;
    zovik::TileChoice tiles;  // after the first frame, which codes every tile
    bool signature;
    bool omitTables;
    int junk;
    bool trailer;
    int quality;
};

// Small on purpose: the properties run each stream many times.
inline const std::vector<StreamRecipe>& recipes()
{
    using T = zovik::TileChoice;
    static const std::vector<StreamRecipe> all = {
        {"tiny", 16, 16, 3, T::Changed, false, false, 0, true, 75},
        {"odd-random", 33, 17, 4, T::Random, true, false, 0, true, 75},
        {"omit-tables-junk", 100, 50, 3, T::Changed, false, true, 3, true, 60},
        {"no-tiles", 48, 32, 3, T::None, false, false, 0, false, 90},
        {"no-bitmap", 40, 24, 3, T::NoBitmap, true, false, 2, true, 40},
    };
    return all;
}

inline zovik::StreamSynth synthesize(const StreamRecipe& r, unsigned seed = 1)
{
    zovik::SceneConfig scene;
    scene.width = r.width;
    scene.height = r.height;
    scene.seed = seed;
    zovik::StreamSynth synth(seed);
    zovik::QuantTable lastLuma{}, lastChroma{};
    for (int f = 0; f < r.frames; ++f) {
        const zovik::Coefficients picture = zovik::compressPicture(zovik::renderScene(scene, f), r.quality);
        zovik::FrameLayout layout;
        layout.comments = r.signature ? zovik::CommentForm::SignatureAndTagged : zovik::CommentForm::Tagged;
        layout.junk = r.junk;
        layout.tiles = f == 0 ? zovik::TileChoice::NoBitmap : r.tiles;
        const bool same = f > 0 && picture.lumaQuant == lastLuma && picture.chromaQuant == lastChroma;
        if (r.omitTables && same && layout.tiles != zovik::TileChoice::NoBitmap) {
            layout.tables = false;
            layout.sof = false;
        }
        synth.addFrame(picture, layout);
        lastLuma = picture.lumaQuant;
        lastChroma = picture.chromaQuant;
    }
    if (r.trailer)
        synth.appendTrailer();
    return synth;
}

// The offset from which on frame k counts as complete: the framing hands a
// frame on once the marker after its EOI is in (for an APP13, once the
// APP13 payload is), so a prefix of that many bytes converts it. Frames
// that nothing follows never complete (returns npos).
inline size_t completionOffset(const zovik::StreamSynth& synth, size_t k)
{
    const auto& frames = synth.frames();
    const Bytes& s = synth.stream();
    // The first marker behind the EOI: junk bytes never hold 0xFF.
    size_t pos = frames[k].eoi + 2;
    while (pos < s.size() && s[pos] != 0xFF)
        ++pos;
    if (pos + 1 >= s.size())
        return std::string::npos;
    if (s[pos + 1] != 0xED)
        return pos + 2;
    // APP13: its length, then its payload (an empty payload completes only
    // on the byte after it, and nothing of this kind is synthesized).
    const size_t length = s[pos + 2] * 256u + s[pos + 3];
    return pos + 2 + length;
}

// Frames completed by the first `cut` bytes.
inline size_t framesCompletedBy(const zovik::StreamSynth& synth, size_t cut)
{
    size_t n = 0;
    for (size_t k = 0; k < synth.frames().size(); ++k)
        if (completionOffset(synth, k) <= cut)
            n = k + 1;
    return n;
}

inline std::string asString(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

}  // namespace kelvarn_robust
