// zovik-synth: writes a synthesized Zovik stream, and on request the Motion
// JPEG and status lines kelvarn must produce from it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "zovik_synth.h"

namespace {

// Turns command-line options into a synthesized stream file and, on request, files with the output
// expected from it. parse fills an Options; main then renders, compresses and appends one frame
// after another to a single StreamSynth, remembering the previous quantizer tables to decide
// whether a frame may leave its own out. The files are written once the whole stream is complete,
// because the expected output depends on which frames count as completed. The exit status is 2 for
// a bad command line, 1 for a failure while generating or writing, and 0 otherwise.
void usage()
{
    std::cerr << "usage: zovik-synth [options] -o STREAM.zvk\n"
                 "  --size WxH          picture size (default 320x240, up to 1920x1088)\n"
                 "  --frames N          number of frames (default 25)\n"
                 "  --quality Q         JPEG quality 1-100 (default 75)\n"
                 "  --objects N         moving objects (default 1)\n"
                 "  --speed P           object speed, pixels per frame (default 3)\n"
                 "  --noise A           sensor noise amplitude (default 0)\n"
                 "  --noise-share F     share of the picture, from the top, with noise (default 1)\n"
                 "  --cut F             scene cut at frame F\n"
                 "  --light F           lighting change at frame F\n"
                 "  --seed S            seed of scene and stream (default 1)\n"
                 "  --tiles MODE        tiles after the first frame: changed (default), all, none,\n"
                 "                      random (scattered), block (one rectangle), nobitmap\n"
                 "  --share F           share of the tiles for random and block (default 0.5)\n"
                 "  --full-every N      a frame without tile map every N frames (default: first only)\n"
                 "  --signature         signature comment before the tagged one\n"
                 "  --omit-tables       leave the table group out while the tables are unchanged\n"
                 "  --junk N            up to N junk bytes before markers\n"
                 "  --trailer           end with an APP13 so the last frame is converted\n"
                 "  --expected FILE     write the expected plain Motion JPEG\n"
                 "  --expected-push FILE  write the expected server-push output (-s)\n"
                 "  --expected-stderr FILE  write the expected status lines\n";
}

// A failed parse may already have changed w, as with "320", so callers must not use the values
// after false.
bool parseSize(const char* s, int& w, int& h) { return std::sscanf(s, "%dx%d", &w, &h) == 2 && w > 0 && h > 0; }

// Leaves out unchanged when the name is unknown.
bool parseTiles(const std::string& s, zovik::TileChoice& out)
{
    using zovik::TileChoice;
    if (s == "changed") out = TileChoice::Changed;
    else if (s == "all") out = TileChoice::All;
    else if (s == "none") out = TileChoice::None;
    else if (s == "random") out = TileChoice::Random;
    else if (s == "block") out = TileChoice::Block;
    else if (s == "nobitmap") out = TileChoice::NoBitmap;
    else return false;
    return true;
}

template <typename Data>
bool writeFile(const std::string& path, const Data& data)
{
    // Binary mode keeps the line ends as they are on platforms that would translate them. If
    // opening fails, the write does nothing and the function returns false.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

struct Options {
    zovik::SceneConfig scene;
    int frames = 25;
    int quality = 75;
    zovik::TileChoice tiles = zovik::TileChoice::Changed;
    double share = 0.5;
    // 0 means that just the first frame goes without a tile map.
    int fullEvery = 0;
    bool signature = false;
    bool omitTables = false;
    int junk = 0;
    bool trailer = false;
    std::string output, expected, expectedPush, expectedStderr;
};

// Returns false (after printing why) on a bad command line.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value, so the loop goes on with the next option. The following
        // argument is taken as it is, even if it starts with a dash. A missing value ends the
        // program here with status 2, without the usage text.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "zovik-synth: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "-o") o.output = value();
        else if (arg == "--size") {
            // parseSize writes straight into the scene, and the upper limits are checked
            // afterwards. The largest size gives 120x68 = 8160 tiles, well below
            // kMaxCameraScanTiles.
            if (!parseSize(value(), o.scene.width, o.scene.height) || o.scene.width > 1920 || o.scene.height > 1088) {
                std::cerr << "zovik-synth: bad size\n";
                return false;
            }
        }
        else if (arg == "--frames") o.frames = std::atoi(value());
        else if (arg == "--quality") o.quality = std::atoi(value());
        else if (arg == "--objects") o.scene.objects = std::atoi(value());
        else if (arg == "--speed") o.scene.speed = std::atoi(value());
        else if (arg == "--noise") o.scene.noise = std::atoi(value());
        else if (arg == "--noise-share") o.scene.noiseShare = std::atof(value());
        else if (arg == "--share") o.share = std::atof(value());
        else if (arg == "--cut") o.scene.sceneCutFrame = std::atoi(value());
        else if (arg == "--light") o.scene.lightingChangeFrame = std::atoi(value());
        else if (arg == "--seed") o.scene.seed = static_cast<std::uint32_t>(std::strtoul(value(), nullptr, 10));
        else if (arg == "--tiles") {
            if (!parseTiles(value(), o.tiles)) {
                std::cerr << "zovik-synth: unknown tile mode\n";
                return false;
            }
        }
        else if (arg == "--full-every") o.fullEvery = std::atoi(value());
        else if (arg == "--signature") o.signature = true;
        else if (arg == "--omit-tables") o.omitTables = true;
        else if (arg == "--junk") o.junk = std::atoi(value());
        else if (arg == "--trailer") o.trailer = true;
        else if (arg == "--expected") o.expected = value();
        else if (arg == "--expected-push") o.expectedPush = value();
        else if (arg == "--expected-stderr") o.expectedStderr = value();
        else {
            std::cerr << "zovik-synth: unknown option " << arg << "\n";
            return false;
        }
    }
    // atoi turns text that is not a number into 0, so "--frames abc" and "--quality abc" are
    // rejected here too.
    if (o.output.empty() || o.frames < 1 || o.quality < 1 || o.quality > 100) {
        std::cerr << "zovik-synth: need -o, at least one frame and a quality of 1 to 100\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    try {
        // The scene's seed also drives the stream's random choices, so one number selects both.
        zovik::StreamSynth synth(o.scene.seed);
        zovik::QuantTable lastLuma{}, lastChroma{};
        // Frames have to be added in order, because each is compared with the store its
        // predecessors left behind.
        for (int f = 0; f < o.frames; ++f) {
            const zovik::Coefficients picture = zovik::compressPicture(zovik::renderScene(o.scene, f), o.quality);
            zovik::FrameLayout layout;
            layout.comments = o.signature ? zovik::CommentForm::SignatureAndTagged : zovik::CommentForm::Tagged;
            layout.junk = o.junk;
            // With --full-every 10, frames 0, 10 and 20 are full. Testing for > 0 first avoids a
            // division by zero in the default case.
            const bool full = f == 0 || (o.fullEvery > 0 && f % o.fullEvery == 0);
            layout.tiles = full ? zovik::TileChoice::NoBitmap : o.tiles;
            layout.randomShare = o.share;
            // Comparing with the previous picture is enough: a frame whose tables differ from it
            // writes its own, so the tables last written equal lastLuma and lastChroma.
            const bool tablesSame = f > 0 && picture.lumaQuant == lastLuma && picture.chromaQuant == lastChroma;
            // Frames without a tile map must keep their tables, or addFrame throws.
            if (o.omitTables && tablesSame && layout.tiles != zovik::TileChoice::NoBitmap) {
                layout.tables = false;
                // Makes addFrame use the previous frame's size, which fits because the size stays
                // the same for the whole run.
                layout.sof = false;
            }
            synth.addFrame(picture, layout);
            lastLuma = picture.lumaQuant;
            lastChroma = picture.chromaQuant;
        }
        // Must come before the files are written: it adds to the stream and also brings the last
        // frame into the expected output. Without it the expected files stop one frame earlier.
        if (o.trailer)
            synth.appendTrailer();

        bool ok = writeFile(o.output, synth.stream());
        // writeFile stands before && ok, so this file is still attempted after an earlier one
        // failed, while the failure is kept in ok.
        if (!o.expected.empty())
            ok = writeFile(o.expected, synth.expectedStdout(zovik::OutputForm::Plain)) && ok;
        if (!o.expectedPush.empty())
            ok = writeFile(o.expectedPush, synth.expectedStdout(zovik::OutputForm::ServerPush)) && ok;
        if (!o.expectedStderr.empty())
            ok = writeFile(o.expectedStderr, synth.expectedStderr()) && ok;
        if (!ok) {
            std::cerr << "zovik-synth: cannot write the output files\n";
            return 1;
        }
    } catch (const std::exception& e) {
        // An exception while frames are being made lands here before an output file has been
        // opened, so files from an earlier run are left as they were.
        std::cerr << "zovik-synth: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
