#pragma once

// The fingerprint by which the serve benchmark tells which camera frame a
// viewer's part holds: the stream generator writes it for every expected
// JPEG, the viewer client works it out for every part it receives, piece
// by piece as the bytes arrive. It is 64-bit FNV-1a over the JPEG's last
// kTail bytes (where the pictures of the loop differ: the headers before
// the scan are the same in every frame), with the length folded in; the
// generator makes sure no two frames of the loop share one. A fingerprint
// of the whole JPEG would cost the single-threaded client more than the
// server spends on a viewer.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace serve_bench {

class zorvcPartHash {
public:
    static constexpr std::size_t kTail = 1024;

    void add(const unsigned char* data, std::size_t size)
    {
        if (size >= kTail) {
            std::memcpy(tail_, data + size - kTail, kTail);
            kept_ = kTail;
        } else {
            const std::size_t keep = kept_ < kTail - size ? kept_ : kTail - size;
            std::memmove(tail_, tail_ + kept_ - keep, keep);
            std::memcpy(tail_ + keep, data, size);
            kept_ = keep + size;
        }
        size_ += size;
    }

    std::uint64_t value() const
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::size_t i = 0; i < kept_; ++i) {
            h ^= tail_[i];
            h *= kPrime;
        }
        return (h ^ size_) * kPrime;
    }

    std::size_t size() const { return size_; }

private:
    static constexpr std::uint64_t kPrime = 0x100000001b3ull;
    unsigned char tail_[kTail];
    std::size_t kept_ = 0;
    std::size_t size_ = 0;
};

inline std::uint64_t partHash(const unsigned char* data, std::size_t size)
{
    zorvcPartHash hash;
    hash.add(data, size);
    return hash.value();
}

}  // namespace serve_bench
