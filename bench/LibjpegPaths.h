#pragma once

// libjpeg-turbo's two ways of turning one JPEG into another, and the first
// half of one of them, as the yardsticks for kelvarn's per-frame work:
//  - the coefficient transcode (jpeg_read_coefficients followed by
//    jpeg_write_coefficients, all in memory, as jpegtran does it): Huffman
//    decoding and encoding only, the same work kelvarn does per frame;
//  - its decoding alone (jpeg_read_coefficients);
//  - the pixel round trip: full decode to RGB and a fresh encode with the
//    same quantization tables, what a converter without coefficient access
//    would have to do.
// Each keeps its libjpeg objects and its output buffer from frame to
// frame, so a call measures the conversion and not the set-up.

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace kelvarn_bench {

class LibjpegTranscoder {
public:
    LibjpegTranscoder();
    ~LibjpegTranscoder();
    LibjpegTranscoder(const LibjpegTranscoder&) = delete;
    LibjpegTranscoder& operator=(const LibjpegTranscoder&) = delete;

    // Transcodes one JPEG; returns the size of the result, which output()
    // holds until the next call.
    size_t transcode(const unsigned char* jpeg, size_t length);
    const unsigned char* output() const { return outBuffer; }

private:
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_error_mgr inErrors;
    jpeg_error_mgr outErrors;
    unsigned char* outBuffer;  // malloc'ed; libjpeg may replace it when it grows
    unsigned long outCapacity;
};

// The decoding half of the transcode alone: Huffman decoding of every
// block into libjpeg-turbo's coefficient arrays (jpeg_read_coefficients).
class LibjpegCoefficientDecoder {
public:
    LibjpegCoefficientDecoder();
    ~LibjpegCoefficientDecoder();
    LibjpegCoefficientDecoder(const LibjpegCoefficientDecoder&) = delete;
    LibjpegCoefficientDecoder& operator=(const LibjpegCoefficientDecoder&) = delete;

    // Decodes one JPEG's coefficients; returns a value taken from them.
    size_t decode(const unsigned char* jpeg, size_t length);

private:
    jpeg_decompress_struct in;
    jpeg_error_mgr inErrors;
};

class LibjpegPixelRoundTrip {
public:
    LibjpegPixelRoundTrip();
    ~LibjpegPixelRoundTrip();
    LibjpegPixelRoundTrip(const LibjpegPixelRoundTrip&) = delete;
    LibjpegPixelRoundTrip& operator=(const LibjpegPixelRoundTrip&) = delete;

    // Decodes one JPEG to RGB and encodes it again (4:2:0, standard Huffman
    // tables, the source's quantization tables); returns the result's size.
    size_t roundTrip(const unsigned char* jpeg, size_t length);
    const unsigned char* output() const { return outBuffer; }

private:
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_error_mgr inErrors;
    jpeg_error_mgr outErrors;
    std::vector<unsigned char> pixels;
    unsigned char* outBuffer;
    unsigned long outCapacity;
};

}  // namespace kelvarn_bench
