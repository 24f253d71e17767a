// Everything that goes through libjpeg-turbo: compressing pictures, reading
// coefficients back, and coding coefficient images whose entropy-coded
// segments serve as camera scans and as the expected converter output.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>

#include "zovik_synth.h"

namespace zovik {
namespace {

// libjpeg's default error handler exits the process; turn errors into
// exceptions so callers (tests above all) can report them.
[[noreturn]] void throwOnError(j_common_ptr cinfo)
{
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    throw std::runtime_error(std::string("libjpeg: ") + message);
}

// Warnings (level -1) go to the vector client_data points at, if any; trace
// messages are dropped.
void collectWarning(j_common_ptr cinfo, int level)
{
    if (level >= 0 || cinfo->client_data == nullptr)
        return;
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    static_cast<std::vector<std::string>*>(cinfo->client_data)->push_back(message);
}

struct Compressor {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;

    Compressor()
    {
        cinfo.err = jpeg_std_error(&err);
        err.error_exit = [](j_common_ptr c) { throwOnError(c); };
        jpeg_create_compress(&cinfo);
        jpeg_mem_dest(&cinfo, &buffer, &size);
    }
    ~Compressor()
    {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    Bytes result() const { return Bytes(buffer, buffer + size); }
};

struct Decompressor {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};

    explicit Decompressor(const Bytes& jpeg, std::vector<std::string>* warnings = nullptr)
    {
        cinfo.err = jpeg_std_error(&err);
        err.error_exit = [](j_common_ptr c) { throwOnError(c); };
        err.emit_message = collectWarning;
        jpeg_create_decompress(&cinfo);
        cinfo.client_data = warnings;
        jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&cinfo, TRUE);
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

int ceilDiv(int a, int b) { return (a + b - 1) / b; }

// Block (bx, by) of component c inside the tile layout: luminance blocks
// 0-3 in the order top-left, top-right, bottom-left, bottom-right, then Cb, Cr.
std::size_t blockOffset(int tilesX, int c, int bx, int by)
{
    int tile, block;
    if (c == 0) {
        tile = (by / 2) * tilesX + bx / 2;
        block = (by % 2) * 2 + bx % 2;
    } else {
        tile = by * tilesX + bx;
        block = 3 + c;
    }
    return (static_cast<std::size_t>(tile) * 6 + block) * 64;
}

bool hasCameraSampling(const jpeg_decompress_struct& cinfo)
{
    const jpeg_component_info* c = cinfo.comp_info;
    return cinfo.num_components == 3 && c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 &&
           c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 &&
           c[2].v_samp_factor == 1;
}

QuantTable zigzagQuant(const JQUANT_TBL* table)
{
    QuantTable q{};
    if (table == nullptr)
        return q;
    for (int k = 0; k < 64; ++k)
        q[k] = static_cast<unsigned char>(table->quantval[zigzagToNatural()[k]] & 0xFF);
    return q;
}

// Codes a coefficient image of tilesX x tilesY tiles (sides 16 * tiles, so
// libjpeg-turbo adds no edge blocks of its own); tileAt(t) gives tile t's
// coefficients or null for an all-zero tile. A restart interval of
// `restartEvery` MCUs (0 = none) makes libjpeg-turbo close the entropy-coded
// data after that many MCUs: pad with 1-bits (T.81 F.1.2.3), then RST0.
// Returns the whole JPEG file.
Bytes writeCoefficientImage(int tilesX, int tilesY, const std::function<const std::int16_t*(int)>& tileAt,
                            unsigned restartEvery = 0)
{
    Compressor out;
    jpeg_compress_struct& cinfo = out.cinfo;
    cinfo.image_width = static_cast<JDIMENSION>(16 * tilesX);
    cinfo.image_height = static_cast<JDIMENSION>(16 * tilesY);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = restartEvery;
    cinfo.restart_in_rows = 0;

    jvirt_barray_ptr arrays[3];
    for (int c = 0; c < 3; ++c) {
        const int scale = c == 0 ? 2 : 1;
        arrays[c] = (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, TRUE,
                                                      static_cast<JDIMENSION>(scale * tilesX),
                                                      static_cast<JDIMENSION>(scale * tilesY),
                                                      static_cast<JDIMENSION>(scale));
    }
    (*cinfo.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&cinfo));

    for (int c = 0; c < 3; ++c) {
        const int scale = c == 0 ? 2 : 1;
        for (int by = 0; by < scale * tilesY; ++by) {
            JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                               static_cast<JDIMENSION>(by), 1, TRUE);
            for (int bx = 0; bx < scale * tilesX; ++bx) {
                const std::size_t offset = blockOffset(tilesX, c, bx, by);
                const std::int16_t* tile = tileAt(static_cast<int>(offset / kTileCoeffs));
                for (int i = 0; i < 64; ++i)
                    row[0][bx][i] = tile ? tile[offset % kTileCoeffs + i] : 0;
            }
        }
    }
    jpeg_write_coefficients(&cinfo, arrays);
    jpeg_finish_compress(&cinfo);
    return out.result();
}

// The bytes after the SOS segment up to the closing FF D9.
Bytes entropyCodedSegment(const Bytes& jpeg)
{
    std::size_t pos = 2;  // past SOI
    while (pos + 4 <= jpeg.size()) {
        if (jpeg[pos] != 0xFF)
            throw std::runtime_error("entropyCodedSegment: no marker where one belongs");
        const unsigned char code = jpeg[pos + 1];
        const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        pos += 2 + length;
        if (code == 0xDA) {
            if (jpeg.size() < pos + 2 || jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9)
                throw std::runtime_error("entropyCodedSegment: JPEG does not end with EOI");
            return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end() - 2);
        }
    }
    throw std::runtime_error("entropyCodedSegment: no SOS");
}

void put(Bytes& out, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        out.push_back(static_cast<unsigned char>(b));
}

}  // namespace

const std::array<Bytes, 4>& standardHuffmanBodies()
{
    static const std::array<Bytes, 4> bodies = [] {
        Compressor tmp;
        tmp.cinfo.input_components = 3;
        tmp.cinfo.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&tmp.cinfo);
        const JHUFF_TBL* tables[4] = {tmp.cinfo.dc_huff_tbl_ptrs[0], tmp.cinfo.ac_huff_tbl_ptrs[0],
                                      tmp.cinfo.dc_huff_tbl_ptrs[1], tmp.cinfo.ac_huff_tbl_ptrs[1]};
        std::array<Bytes, 4> result;
        for (int t = 0; t < 4; ++t) {
            int symbols = 0;
            for (int len = 1; len <= 16; ++len) {
                result[t].push_back(tables[t]->bits[len]);
                symbols += tables[t]->bits[len];
            }
            result[t].insert(result[t].end(), tables[t]->huffval, tables[t]->huffval + symbols);
        }
        return result;
    }();
    return bodies;
}

const std::array<int, 64>& zigzagToNatural()
{
    static const std::array<int, 64> order = [] {
        std::array<int, 64> o{};
        int k = 0;
        for (int d = 0; d < 15; ++d) {
            // Odd diagonals run down-left, even ones up-right.
            for (int i = 0; i <= d; ++i) {
                const int row = d % 2 ? i : d - i;
                const int col = d - row;
                if (row < 8 && col < 8)
                    o[k++] = row * 8 + col;
            }
        }
        return o;
    }();
    return order;
}

Coefficients readCoefficients(const Bytes& jpeg, std::vector<std::string>* warnings)
{
    Decompressor in(jpeg, warnings);
    jpeg_decompress_struct& cinfo = in.cinfo;
    if (!hasCameraSampling(cinfo))
        throw std::runtime_error("readCoefficients: not 3 components with 2x2/1x1/1x1 sampling");
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);

    Coefficients result;
    result.width = static_cast<int>(cinfo.image_width);
    result.height = static_cast<int>(cinfo.image_height);
    result.tilesX = ceilDiv(result.width, 16);
    result.tilesY = ceilDiv(result.height, 16);
    result.coeffs.assign(static_cast<std::size_t>(result.tileCount()) * kTileCoeffs, 0);
    result.lumaQuant = zigzagQuant(cinfo.comp_info[0].quant_table);
    result.chromaQuant = zigzagQuant(cinfo.comp_info[1].quant_table);

    for (int c = 0; c < 3; ++c) {
        const int scale = c == 0 ? 2 : 1;
        // The arrays are padded to whole MCUs, so every block of every tile is there.
        for (int by = 0; by < scale * result.tilesY; ++by) {
            JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                               static_cast<JDIMENSION>(by), 1, FALSE);
            for (int bx = 0; bx < scale * result.tilesX; ++bx)
                std::memcpy(&result.coeffs[blockOffset(result.tilesX, c, bx, by)], row[0][bx], 64 * sizeof(JCOEF));
        }
    }
    jpeg_finish_decompress(&cinfo);
    return result;
}

Picture decodePixels(const Bytes& jpeg)
{
    Decompressor in(jpeg);
    jpeg_decompress_struct& cinfo = in.cinfo;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Picture picture;
    picture.width = static_cast<int>(cinfo.output_width);
    picture.height = static_cast<int>(cinfo.output_height);
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &picture.rgb[static_cast<std::size_t>(cinfo.output_scanline) * picture.width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return picture;
}

Coefficients compressPicture(const Picture& picture, int quality)
{
    Bytes jpeg;
    {
        Compressor out;
        out.cinfo.image_width = static_cast<JDIMENSION>(picture.width);
        out.cinfo.image_height = static_cast<JDIMENSION>(picture.height);
        out.cinfo.input_components = 3;
        out.cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&out.cinfo);
        jpeg_set_quality(&out.cinfo, quality, TRUE);  // baseline: quantizers fit 8 bits
        jpeg_start_compress(&out.cinfo, TRUE);
        while (out.cinfo.next_scanline < out.cinfo.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(
                &picture.rgb[static_cast<std::size_t>(out.cinfo.next_scanline) * picture.width * 3]);
            jpeg_write_scanlines(&out.cinfo, &row, 1);
        }
        jpeg_finish_compress(&out.cinfo);
        jpeg = out.result();
    }
    return readCoefficients(jpeg);
}

Bytes entropyCodeTiles(const std::vector<const std::int16_t*>& tiles)
{
    if (tiles.empty())
        return {};
    if (tiles.size() > kMaxCameraScanTiles)
        throw std::invalid_argument("entropyCodeTiles: more tiles than one restart interval can hold");
    // libjpeg-turbo needs a rectangle of MCUs, and a tile count need not
    // factor into one that fits its 65500-pixel sides. So the tiles fill a
    // grid of up to 256 columns, zero tiles pad the last row, and a restart
    // interval of exactly the tile count makes libjpeg-turbo end the real
    // MCUs with 1-bit padding and RST0. Everything before RST0 is what the
    // camera sends; with no padding tiles there is no RST0 and the segment
    // already ends that way.
    const int count = static_cast<int>(tiles.size());
    const int cols = std::min(count, 256);
    const int rows = ceilDiv(count, cols);
    Bytes segment = entropyCodedSegment(writeCoefficientImage(
        cols, rows, [&](int t) { return t < count ? tiles[static_cast<std::size_t>(t)] : nullptr; },
        static_cast<unsigned>(count)));
    // Inside entropy-coded data every 0xFF is followed by a stuffed 0x00, so
    // the first 0xFF followed by anything else is the marker.
    for (std::size_t i = 0; i + 1 < segment.size(); ++i) {
        if (segment[i] == 0xFF && segment[i + 1] != 0x00) {
            if (segment[i + 1] != 0xD0)
                throw std::runtime_error("entropyCodeTiles: expected RST0 after the tiles");
            segment.resize(i);
            break;
        }
    }
    return segment;
}

Bytes converterJpeg(int width, int height, int tilesX, int tilesY, const std::vector<std::int16_t>& store,
                    const QuantTable& luma, const QuantTable& chroma)
{
    if (store.size() != static_cast<std::size_t>(tilesX) * tilesY * kTileCoeffs)
        throw std::invalid_argument("converterJpeg: store size does not match the tile counts");
    Bytes out;
    put(out, {0xFF, 0xD8});
    put(out, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
    put(out, {0xFF, 0xDB, 0x00, 0x43, 0x00});
    out.insert(out.end(), luma.begin(), luma.end());
    put(out, {0xFF, 0xDB, 0x00, 0x43, 0x01});
    out.insert(out.end(), chroma.begin(), chroma.end());
    put(out, {0xFF, 0xC0, 0x00, 0x11, 0x08, (height >> 8) & 0xFF, height & 0xFF, (width >> 8) & 0xFF, width & 0xFF,
              0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    const int classAndId[4] = {0x00, 0x10, 0x01, 0x11};
    for (int t = 0; t < 4; ++t) {
        const Bytes& body = standardHuffmanBodies()[t];
        const int length = 3 + static_cast<int>(body.size());
        put(out, {0xFF, 0xC4, length >> 8, length & 0xFF, classAndId[t]});
        out.insert(out.end(), body.begin(), body.end());
    }
    put(out, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});

    const Bytes scan = entropyCodedSegment(writeCoefficientImage(tilesX, tilesY, [&](int t) {
        return store.data() + static_cast<std::size_t>(t) * kTileCoeffs;
    }));
    out.insert(out.end(), scan.begin(), scan.end());
    put(out, {0xFF, 0xD9});
    return out;
}

}  // namespace zovik
