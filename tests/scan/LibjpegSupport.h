#pragma once

// libjpeg-turbo as an independent party: its standard Huffman tables, its
// coefficient writer producing reference scans, and its coefficient reader
// decoding what the converter emits.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvarn_test {

using Bytes = std::vector<unsigned char>;

enum class StdTable { YDC = 0, YAC = 1, UVDC = 2, UVAC = 3 };

// A table in DHT body layout (16 counts, then the symbols), as
// jpeg_set_defaults installs it.
Bytes libjpegStandardTable(StdTable table);

// Coefficients laid out like the converter's store: tiles in raster order,
// 6 blocks (Y0..Y3, Cb, Cr) of 64 natural-order values each, DC absolute.
struct CoefficientImage {
    int tilesX = 0;
    int tilesY = 0;
    std::vector<std::int16_t> coeffs;

    CoefficientImage() = default;
    CoefficientImage(int x, int y) : tilesX(x), tilesY(y), coeffs(static_cast<size_t>(x) * y * 384, 0) {}
    std::int16_t& at(int tile, int block, int index) { return coeffs[(static_cast<size_t>(tile) * 6 + block) * 64 + index]; }
};

// A 4:2:0 baseline JPEG of (16 tilesX) x (16 tilesY) pixels written by
// jpeg_write_coefficients with the standard tables; quantizers in natural
// order. Returns an empty vector and sets error on failure.
Bytes libjpegWriteCoefficients(const CoefficientImage& image, const std::uint16_t* quantY,
                               const std::uint16_t* quantUV, std::string* error);

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    CoefficientImage image;  // whole MCUs, as stored by libjpeg
    std::uint16_t quant[2][64] = {};  // natural order
};

// jpeg_read_coefficients on a 4:2:0 file. False with error set on failure.
bool libjpegReadCoefficients(const Bytes& jpeg, DecodedJpeg* out, std::string* error);

// The bytes after the SOS segment up to, not including, the final FF D9.
Bytes entropyCodedSegment(const Bytes& jpeg);
// The 64 zigzag-order values of the n-th DQT table in the file.
Bytes dqtValues(const Bytes& jpeg, int n);

// Writes a scan bit by bit with the Annex K codes, the way an encoder
// would: Huffman code, then the additional bits; finish() pads with 1 bits,
// stuffs every 0xFF and appends the EOI marker.
class ScanBits {
public:
    enum Component { Luma = 0, Chroma = 1 };

    ScanBits& bits(const std::string& text);  // '0'/'1', other chars ignored
    ScanBits& bits(std::uint32_t value, int count);
    ScanBits& dc(Component c, int difference);
    ScanBits& ac(Component c, int run, int value);
    ScanBits& eob(Component c);
    ScanBits& zrl(Component c);
    ScanBits& symbol(Component c, bool isAC, unsigned char symbol);
    // A block whose DC difference is given and all AC coefficients are 0.
    ScanBits& emptyBlock(Component c, int difference = 0) { return dc(c, difference).eob(c); }
    // A tile of six empty blocks with the given DC differences.
    ScanBits& emptyTile(int y0 = 0, int y1 = 0, int y2 = 0, int y3 = 0, int cb = 0, int cr = 0);

    int bitCount() const { return static_cast<int>(bitString.size()); }
    const std::string& text() const { return bitString; }
    // Padded and stuffed entropy-coded bytes, without EOI.
    Bytes segment() const;
    // segment() followed by FF D9, as the stream decoder hands scans over.
    Bytes finish() const;

    static int category(int value);
    static std::uint32_t valueBits(int value, int category);

private:
    std::string bitString;
};

}  // namespace kelvarn_test
