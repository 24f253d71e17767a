#pragma once

// Builds Zovik stream bytes segment by segment, so fixtures read like the
// stream they stand for:
//
//   StreamBuilder s;
//   s.soi().app0().signature().tagged().dqt(q).dqt(q).sof0(640, 480).dht()
//    .sos().scan({0x12, 0xFF, 0x00, 0x34}).eoi();

#include <cstdint>
#include <string>
#include <vector>

namespace kelvarn_test {

using Bytes = std::vector<unsigned char>;

class StreamBuilder {
public:
    StreamBuilder& raw(const Bytes& b)
    {
        // Byte by byte: g++ 12 misreads vector::insert of short vectors
        // as an out-of-bounds memcpy (-Warray-bounds) once inlined.
        bytes.reserve(bytes.size() + b.size());
        for (unsigned char c : b)
            bytes.push_back(c);
        return *this;
    }
    StreamBuilder& marker(unsigned char code) { return raw({0xFF, code}); }

    // A marker with a length field that counts itself and the payload.
    StreamBuilder& segment(unsigned char code, const Bytes& payload)
    {
        marker(code);
        const size_t length = payload.size() + 2;
        raw({static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xFF)});
        return raw(payload);
    }
    StreamBuilder& segment(unsigned char code, const std::string& payload)
    {
        return segment(code, Bytes(payload.begin(), payload.end()));
    }

    StreamBuilder& soi() { return marker(0xD8); }
    StreamBuilder& eoi() { return marker(0xD9); }
    StreamBuilder& app0() { return segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}); }
    StreamBuilder& com(const Bytes& payload) { return segment(0xFE, payload); }
    StreamBuilder& com(const std::string& payload) { return segment(0xFE, payload); }
    // The signature comment that may precede the tagged one.
    StreamBuilder& signature() { return com(std::string("#:J6IMG camera")); }
    // The tagged comment that identifies a Zovik frame.
    StreamBuilder& tagged() { return com(std::string("ZVF frame info")); }
    // Tile-map comment: 12 bytes nobody reads, then the bitmap.
    StreamBuilder& tileMap(const Bytes& bitmap)
    {
        Bytes payload(12 + bitmap.size(), 0x00);
        for (size_t i = 0; i < bitmap.size(); ++i)
            payload[12 + i] = bitmap[i];
        return com(payload);
    }
    // DQT with 8-bit precision: the id byte, then 64 values in zigzag order.
    StreamBuilder& dqt(const Bytes& zigzagValues, unsigned char id = 0)
    {
        Bytes payload(1 + zigzagValues.size());
        payload[0] = id;
        for (size_t i = 0; i < zigzagValues.size(); ++i)
            payload[1 + i] = zigzagValues[i];
        return segment(0xDB, payload);
    }
    StreamBuilder& dqt(unsigned char value, unsigned char id = 0) { return dqt(Bytes(64, value), id); }
    // SOF0 for three components, 2x2 / 1x1 / 1x1 sampling.
    StreamBuilder& sof0(int width, int height)
    {
        return segment(0xC0, Bytes{8, static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height & 0xFF),
                                   static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width & 0xFF), 3,
                                   1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    }
    // A DHT segment; its content is never examined by the framing.
    StreamBuilder& dht() { return segment(0xC4, Bytes{0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
    StreamBuilder& sos() { return segment(0xDA, Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}); }
    // Entropy-coded bytes as they stand in the stream (stuffing included).
    StreamBuilder& scan(const Bytes& b) { return raw(b); }
    StreamBuilder& app13(const Bytes& payload) { return segment(0xED, payload); }

    // SOI, APP0 and the tagged comment: the usual start of a frame.
    StreamBuilder& frameStart() { return soi().app0().tagged(); }
    // Both quantization tables, the same value everywhere.
    StreamBuilder& tables(unsigned char yValue = 1, unsigned char uvValue = 1)
    {
        return dqt(yValue, 0).dqt(uvValue, 1);
    }

    const Bytes& data() const { return bytes; }
    size_t size() const { return bytes.size(); }

    Bytes bytes;
};

}  // namespace kelvarn_test
