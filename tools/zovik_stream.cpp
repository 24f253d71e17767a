// Writes frames in the camera's segment layout and keeps, beside the bytes,
// a model of what the converter holds (size, tables, coefficient store), from
// which each frame's expected JPEG and status lines follow.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "zovik_synth.h"

namespace zovik {
namespace {

// Appends camera frames to one byte buffer and replays their effect on a private coefficient
// store, so that the expected output is worked out alongside the stream. addFrame drives this: it
// checks the size, resets the store when the tile grid changes, chooses tiles against the old
// store, writes the segments, and then updates tables and store and records the expected JPEG and
// status lines. Tile choice, junk and filler share one random generator, so a frame's bytes depend
// on the calls made before it. The expected-output methods just read the finished records.
const char* const kBoundary = "ZORAVEK_Fast_Serverpush";

// Rounds up to whole tiles: 240 pixels give 15 tiles, 1080 give 68.
int tilesFor(int pixels) { return (pixels + 15) / 16; }

// Copies up to the terminating NUL, so it can't carry payloads with zero bytes; the JFIF segment
// is spelled out byte by byte for that reason.
Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

std::string statusLine(const std::string& message) { return "zorvc: " + message + "\n"; }

// fmt must consume exactly two ints. Text beyond 159 characters would be cut off.
std::string format(const char* fmt, int a, int b)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, fmt, a, b);
    return buffer;
}

// Tile bitmap: one bit per tile in raster order, most significant bit
// first, rows not padded. Bits past the last tile are left as `filler` gives
// them: the converter must ignore them.
Bytes tileBitmap(int tiles, const std::vector<int>& carried, const std::function<bool()>& filler)
{
    // 300 tiles need 38 bytes, which leaves 4 spare bits at the end.
    Bytes bitmap(static_cast<std::size_t>((tiles + 7) / 8), 0);
    // Tile 10 sets bit 0x20 of byte 1.
    for (int t : carried)
        bitmap[static_cast<std::size_t>(t / 8)] |= static_cast<unsigned char>(0x80 >> (t % 8));
    for (int t = tiles; t < static_cast<int>(bitmap.size()) * 8; ++t)
        if (filler())
            bitmap[static_cast<std::size_t>(t / 8)] |= static_cast<unsigned char>(0x80 >> (t % 8));
    return bitmap;
}

}  // namespace

// Does not depend on the frames, so expectedStderr starts with these lines even for a run of zero
// frames.
std::string converterStartupLines()
{
    return statusLine("symbols in Y/DC Huffman table : 12") + statusLine("symbols in Y/AC Huffman table : 162") +
           statusLine("symbols in UV/DC Huffman table : 12") + statusLine("symbols in UV/AC Huffman table : 162");
}

StreamSynth::StreamSynth(std::uint32_t seed) : rng_(seed) {}

void StreamSynth::junk(int maxBytes)
{
    // Returns before drawing a number, so a layout without junk leaves the random sequence as it
    // was.
    if (maxBytes <= 0)
        return;
    const int count = std::uniform_int_distribution<int>(0, maxBytes)(rng_);
    // The upper limit 0xFE keeps 0xFF out, so junk can't look like the start of a marker.
    for (int i = 0; i < count; ++i)
        bytes_.push_back(static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 0xFE)(rng_)));
}

void StreamSynth::marker(unsigned char code)
{
    bytes_.push_back(0xFF);
    bytes_.push_back(code);
}

void StreamSynth::segment(unsigned char code, const Bytes& payload)
{
    marker(code);
    // The length field counts its own two bytes but not the marker, which limits a payload to
    // 65533 bytes. It is written high byte first.
    const std::size_t length = payload.size() + 2;
    if (length > 0xFFFF)
        throw std::invalid_argument("segment payload too long");
    bytes_.push_back(static_cast<unsigned char>(length >> 8));
    bytes_.push_back(static_cast<unsigned char>(length & 0xFF));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
}

// Returns tile numbers in ascending order, the order in which addFrame codes them into the scan.
// Must run before addFrame updates the store, since Changed compares the picture with what was
// held until now.
std::vector<int> StreamSynth::chooseTiles(const Coefficients& picture, const FrameLayout& layout, bool newStore)
{
    std::vector<int> carried;
    const int tiles = picture.tileCount();
    if (layout.tiles == TileChoice::Block) {
        // Sides in proportion to the picture's, so the rectangle's area is
        // the share asked for (as near as whole tiles allow).
        const double side = std::sqrt(std::clamp(layout.randomShare, 0.0, 1.0));
        // With a share of 0.25 and 20x15 tiles, side is 0.5, w is 10 and h is 7.5 rounded to 8: 80
        // of 300 tiles.
        const int w = std::min(picture.tilesX, static_cast<int>(std::lround(side * picture.tilesX)));
        const int h = std::min(picture.tilesY, static_cast<int>(std::lround(side * picture.tilesY)));
        // A small share can round a side to zero; the frame then carries no tiles.
        if (w == 0 || h == 0)
            return carried;
        const int x0 = std::uniform_int_distribution<int>(0, picture.tilesX - w)(rng_);
        const int y0 = std::uniform_int_distribution<int>(0, picture.tilesY - h)(rng_);
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                carried.push_back(y * picture.tilesX + x);
        return carried;
    }
    for (int t = 0; t < tiles; ++t) {
        bool take = false;
        switch (layout.tiles) {
        case TileChoice::All:
        case TileChoice::NoBitmap:
            take = true;
            break;
        case TileChoice::None:
        case TileChoice::Block:  // chosen above
            break;
        case TileChoice::Random:
            // Tiles are drawn independently, so the number taken varies around the share. The
            // share must lie in 0..1.
            take = std::bernoulli_distribution(layout.randomShare)(rng_);
            break;
        case TileChoice::Changed: {
            // A fresh store is all zero, so every non-zero tile counts as changed.
            const std::int16_t* held = store_.data() + static_cast<std::size_t>(t) * kTileCoeffs;
            // With newStore set, tiles are taken without comparison, zero tiles included.
            take = newStore || !std::equal(held, held + kTileCoeffs, picture.tile(t));
            break;
        }
        }
        if (take)
            carried.push_back(t);
    }
    return carried;
}

void StreamSynth::writeTableGroup(const Coefficients& picture, const FrameLayout& layout)
{
    // The first byte holds the precision (0 for 8-bit values) and the table number: 0 for luma
    // here, 1 for chroma below.
    Bytes dqt{0x00};
    dqt.insert(dqt.end(), picture.lumaQuant.begin(), picture.lumaQuant.end());
    junk(layout.junk);
    segment(0xDB, dqt);
    dqt = {0x01};
    dqt.insert(dqt.end(), picture.chromaQuant.begin(), picture.chromaQuant.end());
    junk(layout.junk);
    segment(0xDB, dqt);

    if (layout.sof) {
        const int w = picture.width, h = picture.height;
        junk(layout.junk);
        // Height comes before width: 320x240 is written as 00 F0 01 40. Luma is sampled 2x2 with
        // quantizer table 0, both chroma components 1x1 with table 1.
        segment(0xC0, Bytes{8, static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h & 0xFF),
                            static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w & 0xFF), 3, 1, 0x22, 0, 2,
                            0x11, 1, 3, 0x11, 1});
    }
    // The high nibble is the class (0 DC, 1 AC), the low nibble the table number. The order must
    // match standardHuffmanBodies().
    const unsigned char classAndId[4] = {0x00, 0x10, 0x01, 0x11};
    if (layout.dht == HuffmanSegments::Separate) {
        for (int t = 0; t < 4; ++t) {
            Bytes payload{classAndId[t]};
            payload.insert(payload.end(), standardHuffmanBodies()[t].begin(), standardHuffmanBodies()[t].end());
            junk(layout.junk);
            segment(0xC4, payload);
        }
    } else if (layout.dht == HuffmanSegments::Combined) {
        Bytes payload;
        for (int t = 0; t < 4; ++t) {
            payload.push_back(classAndId[t]);
            payload.insert(payload.end(), standardHuffmanBodies()[t].begin(), standardHuffmanBodies()[t].end());
        }
        junk(layout.junk);
        segment(0xC4, payload);
    }
}

const FrameRecord& StreamSynth::addFrame(const Coefficients& picture, const FrameLayout& layout)
{
    // Without SOF0 the previous size holds; before the first frame that is 640x480.
    const int width = layout.sof ? picture.width : width_;
    const int height = layout.sof ? picture.height : height_;
    // Both checks come before any change, so a rejected call leaves stream and store untouched.
    if (picture.width != width || picture.height != height)
        throw std::invalid_argument("addFrame: without SOF0 the picture must keep the previous size");
    if (!layout.tables && layout.tiles == TileChoice::NoBitmap)
        throw std::invalid_argument("addFrame: only a frame with a tile map may leave its tables out");

    FrameRecord record;
    record.width = width;
    record.height = height;
    record.tilesX = tilesFor(width);
    record.tilesY = tilesFor(height);
    // Compares tile grids, not pixel sizes: going from 320x240 to 320x235 keeps 20x15 tiles and
    // thus the store, though the new resolution is still reported.
    const bool newStore = record.tilesX != storeTilesX_ || record.tilesY != storeTilesY_;
    if (newStore) {
        storeTilesX_ = record.tilesX;
        storeTilesY_ = record.tilesY;
        store_.assign(static_cast<std::size_t>(picture.tileCount()) * kTileCoeffs, 0);
    }
    record.carried = chooseTiles(picture, layout, newStore);

    // ---- the frame's bytes
    junk(layout.junk);
    // Taken after the junk, so that begin points at SOI itself.
    record.begin = bytes_.size();
    marker(0xD8);
    junk(layout.junk);
    segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    if (layout.comments == CommentForm::SignatureAndTagged) {
        junk(layout.junk);
        segment(0xFE, text("#:J6IMG camera 01:02:03"));
    }
    junk(layout.junk);
    segment(0xFE, text("ZVF frame"));
    if (layout.tiles != TileChoice::NoBitmap) {
        Bytes payload;
        for (int i = 0; i < 12; ++i)  // not read by the converter; 0xFF included on purpose
            payload.push_back(i % 5 == 0 ? 0xFF : static_cast<unsigned char>(rng_() & 0xFF));
        // Built from the same list as the scan below, so the set bits and the coded tiles agree.
        const Bytes bitmap = tileBitmap(picture.tileCount(), record.carried, [this] { return (rng_() & 1) != 0; });
        payload.insert(payload.end(), bitmap.begin(), bitmap.end());
        junk(layout.junk);
        segment(0xFE, payload);
    }
    if (layout.tables)
        writeTableGroup(picture, layout);
    junk(layout.junk);
    segment(0xDA, Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
    record.scanBegin = bytes_.size();
    std::vector<const std::int16_t*> tiles;
    for (int t : record.carried)
        tiles.push_back(picture.tile(t));
    const Bytes scan = entropyCodeTiles(tiles);
    bytes_.insert(bytes_.end(), scan.begin(), scan.end());
    // The scan fills the bytes from scanBegin up to eoi; the two are equal when no tile is
    // carried.
    record.eoi = bytes_.size();
    marker(0xD9);
    if (layout.app13) {
        junk(layout.junk);
        Bytes payload(1 + rng_() % 16);
        for (auto& b : payload)
            b = static_cast<unsigned char>(rng_() & 0xFF);
        segment(0xED, payload);
    }
    record.end = bytes_.size();
    lastCompleted_ = layout.app13;

    // ---- what the converter makes of it
    if (layout.tables) {
        // A frame without tables leaves the old quantizers in place, and its expected JPEG is
        // built with those, whatever the picture's own tables are.
        luma_ = picture.lumaQuant;
        chroma_ = picture.chromaQuant;
    }
    width_ = width;
    height_ = height;
    // Tiles that were not carried keep their coefficients from earlier frames.
    for (int t : record.carried)
        std::copy(picture.tile(t), picture.tile(t) + kTileCoeffs,
                  store_.begin() + static_cast<std::ptrdiff_t>(t) * kTileCoeffs);
    record.storeMatchesPicture = store_ == picture.coeffs;

    // The reported size starts as 0x0, so the first frame reports its resolution too.
    if (width != reportedWidth_ || height != reportedHeight_) {
        record.status.push_back(statusLine(
            format("zorvcDefaultZovikDecoderBackEnd : video resolution changed to %dx%d.", width, height)));
        reportedWidth_ = width;
        reportedHeight_ = height;
    }
    if (newStore)
        record.status.push_back(statusLine("JPG converter : reallocated coeff buffer"));
    // The record is not in frames_ yet, hence the + 1 for a count starting at 1.
    record.status.push_back(statusLine(format("zorvcDefaultZovikDecoderBackEnd : ------ video frame #%d with %d tiles OK ------",
                                              static_cast<int>(frames_.size()) + 1,
                                              static_cast<int>(record.carried.size()))));
    record.jpeg = converterJpeg(width, height, record.tilesX, record.tilesY, store_, luma_, chroma_);
    if (keepStores_)
        record.store = store_;
    // The returned reference points into the vector, so a later addFrame can invalidate it.
    frames_.push_back(std::move(record));
    return frames_.back();
}

void StreamSynth::appendTrailer()
{
    // Nothing is written without a frame or when the last one is already completed, so a second
    // call has no effect.
    if (frames_.empty() || lastCompleted_)
        return;
    segment(0xED, text("ZVK end"));
    frames_.back().end = bytes_.size();
    lastCompleted_ = true;
}

// Leaves the records and lastCompleted_ alone, so the expected output takes no account of these
// bytes.
void StreamSynth::appendRaw(const Bytes& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

std::size_t StreamSynth::completedFrames() const
{
    // Keeps size() - 1 below from wrapping around on an empty list.
    if (frames_.empty())
        return 0;
    return lastCompleted_ ? frames_.size() : frames_.size() - 1;
}

Bytes StreamSynth::expectedStdout(std::size_t frames, OutputForm form, bool normalEnd) const
{
    const bool push = form == OutputForm::ServerPush;
    const std::string boundary = kBoundary;
    Bytes out;
    auto add = [&out](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
    if (push)
        add("Content-type: multipart/x-mixed-replace;boundary=\"" + boundary + "\"\r\n");
    // A count beyond the recorded frames is cut to what exists. In Plain form the output is just
    // the JPEGs back to back.
    for (std::size_t i = 0; i < frames && i < frames_.size(); ++i) {
        if (push)
            add("\r\n--" + boundary + "\r\nContent-type: image/jpeg\r\n\r\n");
        out.insert(out.end(), frames_[i].jpeg.begin(), frames_[i].jpeg.end());
    }
    if (push && normalEnd)
        add("\r\n--" + boundary + "--\r\n");
    return out;
}

std::string StreamSynth::expectedStderr(std::size_t frames, bool normalEnd) const
{
    std::string err = converterStartupLines();
    // The limited count is also the one printed in the closing line.
    const std::size_t n = std::min(frames, frames_.size());
    for (std::size_t i = 0; i < n; ++i)
        for (const std::string& line : frames_[i].status)
            err += line;
    if (normalEnd)
        err += "Frames written: " + std::to_string(n) + "\n";
    return err;
}

Bytes StreamSynth::expectedStdout(OutputForm form) const { return expectedStdout(completedFrames(), form); }

std::string StreamSynth::expectedStderr() const { return expectedStderr(completedFrames()); }

}  // namespace zovik
