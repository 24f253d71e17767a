#pragma once

// The fingerprint by which the serve benchmark tells which camera frame a
// viewer's part holds: the stream generator writes it for every expected
// JPEG, the viewer client for every part it receives, piece by piece as
// the bytes arrive. 64-bit FNV-1a, the length folded in at the end; the
// frames of one loop are distinct pictures, so a fingerprint names one
// frame of the loop.

#include <cstddef>
#include <cstdint>

namespace serve_bench {

class zorvcPartHash {
public:
    void add(const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            h_ ^= data[i];
            h_ *= kPrime;
        }
        size_ += size;
    }
    std::uint64_t value() const { return (h_ ^ size_) * kPrime; }
    std::size_t size() const { return size_; }

private:
    static constexpr std::uint64_t kPrime = 0x100000001b3ull;
    std::uint64_t h_ = 0xcbf29ce484222325ull;
    std::size_t size_ = 0;
};

inline std::uint64_t partHash(const unsigned char* data, std::size_t size)
{
    zorvcPartHash hash;
    hash.add(data, size);
    return hash.value();
}

}  // namespace serve_bench
