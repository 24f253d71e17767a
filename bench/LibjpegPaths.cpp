#include "bench/LibjpegPaths.h"

#include <cstdlib>
#include <cstring>

namespace kelvarn_bench {

namespace {

// Large enough for any frame the benchmark makes, so libjpeg's memory
// destination never has to grow (and reallocate) in a timed call.
const unsigned long initialOutCapacity = 4ul << 20;

// libjpeg's memory destination may swap in a bigger buffer; keep whichever
// one it leaves behind for the next frame.
void adoptOutputBuffer(unsigned char*& buffer, unsigned long& capacity, unsigned char* used, unsigned long usedSize)
{
    if (used != buffer) {
        std::free(buffer);
        buffer = used;
        capacity = usedSize;
    }
}

}  // namespace

LibjpegTranscoder::LibjpegTranscoder()
    : outBuffer(static_cast<unsigned char*>(std::malloc(initialOutCapacity))), outCapacity(initialOutCapacity)
{
    // The standard error handler ends the process on a broken JPEG, which
    // is right here: a broken benchmark input is a bug in the benchmark.
    in.err = jpeg_std_error(&inErrors);
    jpeg_create_decompress(&in);
    out.err = jpeg_std_error(&outErrors);
    jpeg_create_compress(&out);
}

LibjpegTranscoder::~LibjpegTranscoder()
{
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    std::free(outBuffer);
}

size_t LibjpegTranscoder::transcode(const unsigned char* jpeg, size_t length)
{
    jpeg_mem_src(&in, jpeg, static_cast<unsigned long>(length));
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);

    // Same tables, sampling and size as the source; jpeg_set_defaults inside
    // gives the Annex K Huffman tables and no optimization, as kelvarn uses.
    jpeg_copy_critical_parameters(&in, &out);
    out.optimize_coding = FALSE;
    unsigned char* used = outBuffer;
    unsigned long usedSize = outCapacity;
    jpeg_mem_dest(&out, &used, &usedSize);
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);

    const size_t produced = usedSize;
    adoptOutputBuffer(outBuffer, outCapacity, used, usedSize);
    return produced;
}

LibjpegCoefficientDecoder::LibjpegCoefficientDecoder()
{
    in.err = jpeg_std_error(&inErrors);
    jpeg_create_decompress(&in);
}

LibjpegCoefficientDecoder::~LibjpegCoefficientDecoder()
{
    jpeg_destroy_decompress(&in);
}

size_t LibjpegCoefficientDecoder::decode(const unsigned char* jpeg, size_t length)
{
    jpeg_mem_src(&in, jpeg, static_cast<unsigned long>(length));
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
    // One coefficient read back, so the decoding cannot be left out.
    JBLOCKARRAY row = (*in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in), coefficients[0], 0, 1, FALSE);
    const size_t sample = static_cast<size_t>(row[0][0][0] & 0xFF);
    jpeg_finish_decompress(&in);
    return sample;
}

LibjpegPixelRoundTrip::LibjpegPixelRoundTrip()
    : outBuffer(static_cast<unsigned char*>(std::malloc(initialOutCapacity))), outCapacity(initialOutCapacity)
{
    in.err = jpeg_std_error(&inErrors);
    jpeg_create_decompress(&in);
    out.err = jpeg_std_error(&outErrors);
    jpeg_create_compress(&out);
}

LibjpegPixelRoundTrip::~LibjpegPixelRoundTrip()
{
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    std::free(outBuffer);
}

size_t LibjpegPixelRoundTrip::roundTrip(const unsigned char* jpeg, size_t length)
{
    jpeg_mem_src(&in, jpeg, static_cast<unsigned long>(length));
    jpeg_read_header(&in, TRUE);
    in.out_color_space = JCS_RGB;
    jpeg_start_decompress(&in);

    const size_t rowBytes = static_cast<size_t>(in.output_width) * in.output_components;
    pixels.resize(rowBytes * in.output_height);  // no-op after the first frame of a size
    while (in.output_scanline < in.output_height) {
        JSAMPROW row = pixels.data() + rowBytes * in.output_scanline;
        jpeg_read_scanlines(&in, &row, 1);
    }

    out.image_width = in.output_width;
    out.image_height = in.output_height;
    out.input_components = 3;
    out.in_color_space = JCS_RGB;
    jpeg_set_defaults(&out);  // 4:2:0, Annex K Huffman tables
    // "The same quality": the very quantization tables the source carries.
    for (int t = 0; t < 2; ++t) {
        if (in.quant_tbl_ptrs[t] == nullptr)
            continue;
        unsigned int values[DCTSIZE2];
        for (int k = 0; k < DCTSIZE2; ++k)
            values[k] = in.quant_tbl_ptrs[t]->quantval[k];
        jpeg_add_quant_table(&out, t, values, 100, TRUE);
    }
    jpeg_finish_decompress(&in);

    unsigned char* used = outBuffer;
    unsigned long usedSize = outCapacity;
    jpeg_mem_dest(&out, &used, &usedSize);
    jpeg_start_compress(&out, TRUE);
    while (out.next_scanline < out.image_height) {
        JSAMPROW row = pixels.data() + rowBytes * out.next_scanline;
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);

    const size_t produced = usedSize;
    adoptOutputBuffer(outBuffer, outCapacity, used, usedSize);
    return produced;
}

}  // namespace kelvarn_bench
