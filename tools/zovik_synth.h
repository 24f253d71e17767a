#pragma once

// zovik_synth: makes Zovik camera streams and the Motion JPEG that kelvarn
// must turn them into.
//
// The pieces, from pixels to bytes:
//   renderScene      a camera-like RGB picture (textured background, moving
//                    objects, optional noise, a scene cut, a lighting change)
//   compressPicture  the picture as libjpeg-turbo quantizes it (4:2:0), read
//                    back as coefficients, grouped into 16x16 tiles
//   StreamSynth      writes frames in the camera's layout and, beside them,
//                    works out what the converter has to output for each
//
// Nothing here shares code with the converter: the scans are coded by
// libjpeg-turbo, and the expected output follows the documented output layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zovik {

using Bytes = std::vector<unsigned char>;

// 64 quantizer values in zigzag order, as a DQT segment carries them.
using QuantTable = std::array<unsigned char, 64>;

constexpr int kTileCoeffs = 6 * 64;  // Y00 Y01 Y10 Y11 Cb Cr, natural order

// ---------------------------------------------------------------- scenes

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // width * height * 3, rows top down
};

struct SceneConfig {
    int width = 320;
    int height = 240;
    int objects = 1;                // moving objects over the background
    int noise = 0;                  // sensor noise amplitude, 0 = none
    double noiseShare = 1.0;        // share of the picture, from the top, that has the noise
    int sceneCutFrame = -1;         // from this frame on, another background
    int lightingChangeFrame = -1;   // from this frame on, brighter light
    int speed = 3;                  // pixels per frame, roughly
    std::uint32_t seed = 1;
};

// Frame `frame` of the scene. Deterministic: same config and frame, same picture.
Picture renderScene(const SceneConfig& scene, int frame);

// ---------------------------------------------------------------- coefficients

// A picture as the camera quantized it. Tile t, block b, natural index i is
// coeffs[(t * 6 + b) * 64 + i]; DC values are absolute. The tiles at the right
// and bottom edges hold what the encoder coded there (MCU padding included).
struct Coefficients {
    int width = 0;
    int height = 0;
    int tilesX = 0;
    int tilesY = 0;
    QuantTable lumaQuant{};
    QuantTable chromaQuant{};
    std::vector<std::int16_t> coeffs;

    int tileCount() const { return tilesX * tilesY; }
    const std::int16_t* tile(int t) const { return coeffs.data() + static_cast<std::size_t>(t) * kTileCoeffs; }
};

// Compresses with libjpeg-turbo at `quality` (standard tables, 4:2:0) and
// reads the quantized coefficients back.
Coefficients compressPicture(const Picture& picture, int quality);

// Reads the coefficients of a 3-component JPEG with 2x2/1x1/1x1 sampling
// (throws std::runtime_error on anything else or on a decoding error).
// The tile counts are the picture's size in 16-pixel MCUs. libjpeg-turbo's
// warnings (extraneous bytes, premature end of data, ...) are appended to
// `warnings` when given, and dropped otherwise.
Coefficients readCoefficients(const Bytes& jpeg, std::vector<std::string>* warnings = nullptr);

// A full pixel decode with libjpeg-turbo (throws std::runtime_error on errors).
Picture decodePixels(const Bytes& jpeg);

// A camera scan: libjpeg-turbo's entropy-coded segment (stuffed, without
// EOI) of exactly the given tiles taken as consecutive MCUs, DC prediction
// starting from 0, the last byte padded with 1-bits. No tiles give an empty
// segment; more than kMaxCameraScanTiles throw std::invalid_argument.
constexpr std::size_t kMaxCameraScanTiles = 65535;
Bytes entropyCodeTiles(const std::vector<const std::int16_t*>& tiles);

// The standalone JPEG the converter writes for a whole store: its own
// 623 header bytes (real pixel size in SOF0), the store coded by
// libjpeg-turbo as a 16*tilesX x 16*tilesY image, then EOI.
Bytes converterJpeg(int width, int height, int tilesX, int tilesY, const std::vector<std::int16_t>& store,
                    const QuantTable& luma, const QuantTable& chroma);

// DHT bodies (16 code-length counts, then the symbols) of the standard
// Huffman tables as libjpeg-turbo holds them: Y-DC, Y-AC, UV-DC, UV-AC.
const std::array<Bytes, 4>& standardHuffmanBodies();

// Zigzag position k -> natural index, built by walking the anti-diagonals.
const std::array<int, 64>& zigzagToNatural();

// ---------------------------------------------------------------- streams

enum class CommentForm { Tagged, SignatureAndTagged };

enum class TileChoice {
    Changed,   // tiles whose coefficients differ from what the converter holds
    All,       // bitmap with every bit set
    None,      // bitmap with no bit set
    Random,    // a seeded random subset, share randomShare, scattered over the picture
    Block,     // a rectangle of about randomShare of the tiles, at a seeded random place
    NoBitmap,  // no tile-map comment: the frame codes every tile
};

enum class HuffmanSegments { None, Combined, Separate };

struct FrameLayout {
    CommentForm comments = CommentForm::Tagged;
    TileChoice tiles = TileChoice::Changed;
    double randomShare = 0.5;       // for TileChoice::Random and TileChoice::Block
    bool tables = true;             // DQT pair; may be false only with a bitmap
    bool sof = true;                // SOF0 inside the table group
    HuffmanSegments dht = HuffmanSegments::Separate;
    bool app13 = false;             // APP13 right after EOI (completes the frame)
    int junk = 0;                   // up to this many non-0xFF bytes before markers
};

// One frame written to the stream and what the converter must make of it.
struct FrameRecord {
    std::size_t begin = 0;      // offset of SOI
    std::size_t scanBegin = 0;  // first entropy-coded byte
    std::size_t eoi = 0;        // offset of the FF D9 that closes the scan
    std::size_t end = 0;        // just past EOI (or past APP13 when present)
    int width = 0;
    int height = 0;
    int tilesX = 0;
    int tilesY = 0;
    std::vector<int> carried;          // tile numbers coded, in walk order
    bool storeMatchesPicture = false;  // the store afterwards equals this frame's picture
    Bytes jpeg;                         // expected output JPEG
    std::vector<std::string> status;    // expected stderr lines, newline included
    std::vector<std::int16_t> store;    // the store after this frame, with keepStores
};

enum class OutputForm { Plain, ServerPush };

class StreamSynth {
public:
    explicit StreamSynth(std::uint32_t seed = 1);

    // Keep a copy of the store in every FrameRecord (off by default: large
    // pictures over many frames would take a lot of memory).
    void keepStores(bool keep) { keepStores_ = keep; }

    // Appends one frame. The picture's size must be the size the frame
    // announces: its own when layout.sof, else the previous frame's.
    const FrameRecord& addFrame(const Coefficients& picture, const FrameLayout& layout = {});

    // Appends a complete APP13 so that the last frame is converted.
    void appendTrailer();
    // Appends bytes as they are (junk, damage, another stream...).
    void appendRaw(const Bytes& bytes);

    const Bytes& stream() const { return bytes_; }
    const std::vector<FrameRecord>& frames() const { return frames_; }
    // Frames the converter completes: all but a last frame that nothing follows.
    std::size_t completedFrames() const;

    // Expected stdout and stderr for a run over the first `frames` frames.
    // normalEnd adds what the teardown writes (closing boundary, frame count);
    // a run that dies on a fatal error writes neither.
    Bytes expectedStdout(std::size_t frames, OutputForm form, bool normalEnd = true) const;
    std::string expectedStderr(std::size_t frames, bool normalEnd = true) const;
    // The same for an undamaged run over the whole stream.
    Bytes expectedStdout(OutputForm form = OutputForm::Plain) const;
    std::string expectedStderr() const;

private:
    std::vector<int> chooseTiles(const Coefficients& picture, const FrameLayout& layout, bool newStore);
    void junk(int maxBytes);
    void marker(unsigned char code);
    void segment(unsigned char code, const Bytes& payload);
    void writeTableGroup(const Coefficients& picture, const FrameLayout& layout);

    Bytes bytes_;
    std::vector<FrameRecord> frames_;
    std::mt19937 rng_;
    bool lastCompleted_ = false;
    bool keepStores_ = false;

    // What the converter holds between frames.
    int width_ = 640;
    int height_ = 480;
    int storeTilesX_ = 0;
    int storeTilesY_ = 0;
    int reportedWidth_ = 0;
    int reportedHeight_ = 0;
    QuantTable luma_{};
    QuantTable chroma_{};
    std::vector<std::int16_t> store_;
};

// The converter's four set-up lines, each with its newline.
std::string converterStartupLines();

}  // namespace zovik
