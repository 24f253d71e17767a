/*
 * Drives libjpeg from both ends for the tests and builds scans by hand. Writing and reading both
 * run inside a setjmp trap that turns a library error into a message and a false result, and both
 * move coefficients through one block-copy routine between tile order and libjpeg's per-component
 * planes. Two marker walkers cut the scan and the quantization tables out of a finished file. The
 * scan builder collects '0' and '1' characters, looking its codes up in books derived from
 * libjpeg's own default tables, and packs them into bytes only at the end.
 */
#include "scan/LibjpegSupport.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include <jpeglib.h>

namespace kelvarn_test {

namespace {

// The manager must stay the first member: libjpeg only hands back a jpeg_error_mgr pointer, which
// trapError casts to the whole trap.
struct ErrorTrap {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit never return, so this formats the text while the object is
// still intact, then jumps.
void trapError(j_common_ptr info)
{
    ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(info->err);
    (*info->err->format_message)(info, trap->message);
    std::longjmp(trap->jump, 1);
}

void installTrap(ErrorTrap* trap)
{
    // jpeg_std_error fills in every handler, so the override has to come after it.
    jpeg_std_error(&trap->manager);
    trap->manager.error_exit = trapError;
    trap->message[0] = 0;
}

// Luminance block b (0..3) of a tile sits at block row 2ty + b/2, column
// 2tx + b%2 of the Y plane; chrominance blocks at (ty, tx).
void blockPosition(int component, int block, int tx, int ty, int* row, int* col)
{
    // Tile (3, 1), block 2 gives row 2*1 + 1 = 3 and column 2*3 + 0 = 6.
    if (component == 0) {
        *row = 2 * ty + block / 2;
        *col = 2 * tx + block % 2;
    } else {
        *row = ty;
        *col = tx;
    }
}

// Fills (toLibjpeg) or reads the virtual arrays from the tile layout.
void transferBlocks(j_common_ptr info, jvirt_barray_ptr* arrays, CoefficientImage* image, bool toLibjpeg)
{
    for (int ty = 0; ty < image->tilesY; ++ty) {
        for (int tx = 0; tx < image->tilesX; ++tx) {
            const int tile = ty * image->tilesX + tx;
            for (int b = 0; b < 6; ++b) {
                const int component = b < 4 ? 0 : b - 3;
                int row = 0;
                int col = 0;
                blockPosition(component, b, tx, ty, &row, &col);
                // The row pointer is good only until the next access to that array, so it is
                // fetched again for each block. The last argument marks the row as modified when
                // filling.
                JBLOCKARRAY rows = (*info->mem->access_virt_barray)(info, arrays[component], row, 1, toLibjpeg);
                JCOEF* coef = rows[0][col];
                for (int i = 0; i < 64; ++i) {
                    // Both sides keep natural order, so the index needs no zigzag mapping.
                    if (toLibjpeg)
                        coef[i] = image->at(tile, b, i);
                    else
                        image->at(tile, b, i) = coef[i];
                }
            }
        }
    }
}

bool writeCoefficients(const CoefficientImage& image, const std::uint16_t* quantY, const std::uint16_t* quantUV,
                       unsigned char** out, unsigned long* outSize, char* error)
{
    jpeg_compress_struct info;
    ErrorTrap trap;
    installTrap(&trap);
    info.err = &trap.manager;
    // A library error resumes here with a nonzero result. The message is copied out because the
    // trap dies with this function.
    if (setjmp(trap.jump)) {
        std::strcpy(error, trap.message);
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, outSize);
    info.image_width = 16 * image.tilesX;
    info.image_height = 16 * image.tilesY;
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    // Needs in_color_space set beforehand. For YCbCr it selects 2x2 luma sampling and installs the
    // standard Huffman tables.
    jpeg_set_defaults(&info);
    // Optimized coding would replace the standard tables with ones fitted to the image, and the
    // scan bytes could no longer be compared.
    info.optimize_coding = FALSE;
    info.restart_interval = 0;
    unsigned int basicY[64];
    unsigned int basicUV[64];
    for (int i = 0; i < 64; ++i) {
        basicY[i] = quantY[i];
        basicUV[i] = quantUV[i];
    }
    // Scale 100 keeps the values as given; TRUE limits them to 255 for baseline.
    jpeg_add_quant_table(&info, 0, basicY, 100, TRUE);
    jpeg_add_quant_table(&info, 1, basicUV, 100, TRUE);

    jvirt_barray_ptr arrays[3];
    for (int c = 0; c < 3; ++c) {
        const int scale = c == 0 ? 2 : 1;
        // All arrays must be requested before they are realized, and realized before any access.
        // For 4x3 tiles luma gets 8x6 blocks and each chroma plane 4x3.
        arrays[c] = (*info.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, TRUE,
                                                      scale * image.tilesX, scale * image.tilesY, scale);
    }
    (*info.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&info));
    // The const_cast holds because this direction only reads the image.
    transferBlocks(reinterpret_cast<j_common_ptr>(&info), arrays, const_cast<CoefficientImage*>(&image), true);
    // This only registers the arrays; the blocks are entropy coded in jpeg_finish_compress, so the
    // arrays must stay filled until then.
    jpeg_write_coefficients(&info, arrays);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

bool readCoefficients(const Bytes& jpeg, DecodedJpeg* out, char* error)
{
    jpeg_decompress_struct info;
    ErrorTrap trap;
    installTrap(&trap);
    info.err = &trap.manager;
    if (setjmp(trap.jump)) {
        std::strcpy(error, trap.message);
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), jpeg.size());
    jpeg_read_header(&info, TRUE);
    // transferBlocks assumes four luma blocks and one of each chroma per tile, so other layouts
    // are rejected before any copying.
    if (info.num_components != 3 || info.comp_info[0].h_samp_factor != 2 || info.comp_info[0].v_samp_factor != 2 ||
        info.comp_info[1].h_samp_factor != 1 || info.comp_info[2].h_samp_factor != 1) {
        std::strcpy(error, "not a 4:2:0 three-component JPEG");
        jpeg_destroy_decompress(&info);
        return false;
    }
    // The arrays belong to the decompressor, so they are copied out before it is finished and
    // destroyed.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    out->width = info.image_width;
    out->height = info.image_height;
    // Rounds up to whole MCUs: 100x50 pixels give 7x4 tiles.
    out->image.tilesX = (info.image_width + 15) / 16;
    out->image.tilesY = (info.image_height + 15) / 16;
    out->image.coeffs.assign(static_cast<size_t>(out->image.tilesX) * out->image.tilesY * 384, 0);
    transferBlocks(reinterpret_cast<j_common_ptr>(&info), arrays, &out->image, false);
    for (int t = 0; t < 2; ++t) {
        const JQUANT_TBL* table = info.comp_info[t].quant_table;
        for (int i = 0; i < 64; ++i)
            out->quant[t][i] = table->quantval[i];
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The code sits in the low bits, as ScanBits::bits expects.
struct Code {
    std::uint32_t bits;
    int length;
};

// Canonical codes (T.81 Annex C) of one libjpeg standard table.
std::map<unsigned char, Code> codeBook(StdTable which)
{
    const Bytes table = libjpegStandardTable(which);
    std::map<unsigned char, Code> book;
    std::uint32_t code = 0;
    size_t next = 16;
    for (int length = 1; length <= 16; ++length) {
        for (int n = 0; n < table[length - 1]; ++n)
            book[table[next++]] = Code{code++, length};
        // Going one bit longer appends a zero to the next free code: after a single 2-bit code 00,
        // the first 3-bit code is 010.
        code <<= 1;
    }
    return book;
}

const std::map<unsigned char, Code>& cachedBook(StdTable which)
{
    // Built once on first use, in StdTable order because the enum value is the index.
    static const std::map<unsigned char, Code> books[4] = {codeBook(StdTable::YDC), codeBook(StdTable::YAC),
                                                           codeBook(StdTable::UVDC), codeBook(StdTable::UVAC)};
    return books[static_cast<int>(which)];
}

}  // namespace

Bytes libjpegStandardTable(StdTable table)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    info.in_color_space = JCS_YCbCr;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    const int index = static_cast<int>(table);
    // Even values are DC and odd are AC; halving picks the slot, so UVAC (3) reads AC table 1.
    const JHUFF_TBL* source = (index % 2 == 0) ? info.dc_huff_tbl_ptrs[index / 2] : info.ac_huff_tbl_ptrs[index / 2];
    // libjpeg keeps the counts in bits[1..16].
    Bytes body;
    int symbols = 0;
    for (int i = 1; i <= 16; ++i) {
        body.push_back(source->bits[i]);
        symbols += source->bits[i];
    }
    for (int i = 0; i < symbols; ++i)
        body.push_back(source->huffval[i]);
    jpeg_destroy_compress(&info);
    return body;
}

Bytes libjpegWriteCoefficients(const CoefficientImage& image, const std::uint16_t* quantY,
                               const std::uint16_t* quantUV, std::string* error)
{
    // Starting from null makes jpeg_mem_dest allocate the buffer, which the caller must free. The
    // vector lives here since a longjmp must not skip its destructor.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    char message[JMSG_LENGTH_MAX] = {};
    Bytes result;
    if (writeCoefficients(image, quantY, quantUV, &out, &outSize, message))
        result.assign(out, out + outSize);
    else if (error != nullptr)
        *error = message;
    std::free(out);
    return result;
}

bool libjpegReadCoefficients(const Bytes& jpeg, DecodedJpeg* out, std::string* error)
{
    char message[JMSG_LENGTH_MAX] = {};
    if (readCoefficients(jpeg, out, message))
        return true;
    if (error != nullptr)
        *error = message;
    return false;
}

// Walks the marker segments from SOI to SOS; everything after SOS up to
// the last two bytes (FF D9) is the entropy-coded segment.
Bytes entropyCodedSegment(const Bytes& jpeg)
{
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const unsigned char code = jpeg[pos + 1];
        const size_t length = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
        // The length counts its own two bytes but not the marker's. Advancing before the test
        // leaves pos at the first scan byte when the segment is SOS.
        pos += 2 + length;
        if (code == 0xDA)
            return Bytes(jpeg.begin() + pos, jpeg.end() - 2);
    }
    throw std::runtime_error("no SOS segment");
}

Bytes dqtValues(const Bytes& jpeg, int n)
{
    size_t pos = 2;
    int seen = 0;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const unsigned char code = jpeg[pos + 1];
        const size_t length = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
        if (code == 0xDB) {
            // One segment may hold several 65-byte tables.
            for (size_t t = pos + 4; t + 65 <= pos + 2 + length; t += 65) {
                // Tables are counted in file order across segments, whatever their ids; the id
                // byte in front of the 64 values is skipped.
                if (seen++ == n)
                    return Bytes(jpeg.begin() + t + 1, jpeg.begin() + t + 65);
            }
        }
        if (code == 0xDA)
            break;
        pos += 2 + length;
    }
    throw std::runtime_error("no such DQT table");
}

ScanBits& ScanBits::bits(const std::string& text)
{
    for (char c : text) {
        if (c == '0' || c == '1')
            bitString.push_back(c);
    }
    return *this;
}

ScanBits& ScanBits::bits(std::uint32_t value, int count)
{
    // Highest bit first: value 5 with count 3 appends 101, and count 0 appends nothing.
    for (int i = count - 1; i >= 0; --i)
        bitString.push_back(((value >> i) & 1) ? '1' : '0');
    return *this;
}

ScanBits& ScanBits::symbol(Component c, bool isAC, unsigned char value)
{
    const StdTable which = static_cast<StdTable>(2 * c + (isAC ? 1 : 0));
    // Throws std::out_of_range if the table has no code for the symbol.
    const Code& code = cachedBook(which).at(value);
    return bits(code.bits, code.length);
}

// Number of bits in the magnitude: 0 gives 0, and 5 and -5 both give 3.
int ScanBits::category(int value)
{
    int magnitude = value < 0 ? -value : value;
    int c = 0;
    while (magnitude != 0) {
        ++c;
        magnitude >>= 1;
    }
    return c;
}

std::uint32_t ScanBits::valueBits(int value, int c)
{
    // Negative values are stored less one in c bits: with c = 3, 5 becomes 101 and -5 becomes 010.
    return static_cast<std::uint32_t>(value < 0 ? value - 1 : value) & ((1u << c) - 1u);
}

// Takes the difference, not the absolute DC; the caller tracks the prediction. Zero writes just
// the size-0 symbol.
ScanBits& ScanBits::dc(Component c, int difference)
{
    const int size = category(difference);
    symbol(c, false, static_cast<unsigned char>(size));
    return bits(valueBits(difference, size), size);
}

// Run 2 and value -5 make symbol 0x23 and bits 010. The run must be 0 to 15, with zrl covering
// each 16 zeros before that, and the value nonzero, or run 0 would read as an end of block.
ScanBits& ScanBits::ac(Component c, int run, int value)
{
    const int size = category(value);
    symbol(c, true, static_cast<unsigned char>(run << 4 | size));
    return bits(valueBits(value, size), size);
}

ScanBits& ScanBits::eob(Component c) { return symbol(c, true, 0x00); }
ScanBits& ScanBits::zrl(Component c) { return symbol(c, true, 0xF0); }

// The differences chain within a component: y1 is relative to y0, while cb and cr have separate
// predictions.
ScanBits& ScanBits::emptyTile(int y0, int y1, int y2, int y3, int cb, int cr)
{
    return emptyBlock(Luma, y0).emptyBlock(Luma, y1).emptyBlock(Luma, y2).emptyBlock(Luma, y3)
        .emptyBlock(Chroma, cb).emptyBlock(Chroma, cr);
}

Bytes ScanBits::segment() const
{
    // Pads a copy, so more bits can still be appended to the builder afterwards. The bits 0100
    // become 01001111, or 0x4F.
    std::string padded = bitString;
    while (padded.size() % 8 != 0)
        padded.push_back('1');
    Bytes out;
    for (size_t i = 0; i < padded.size(); i += 8) {
        unsigned char byte = 0;
        for (size_t j = 0; j < 8; ++j)
            byte = static_cast<unsigned char>(byte << 1 | (padded[i + j] == '1'));
        out.push_back(byte);
        // The zero byte keeps a data 0xFF from being read as a marker.
        if (byte == 0xFF)
            out.push_back(0x00);
    }
    return out;
}

Bytes ScanBits::finish() const
{
    // EOI goes on after stuffing, so its own 0xFF stays a marker.
    Bytes out = segment();
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace kelvarn_test
