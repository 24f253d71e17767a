// Baseline entropy-coding rules shared by every decoder and encoder path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The small rules of baseline Huffman coding (ITU-T T.81 (09/92) F.1.2, F.2.2),
// each written once: size categories and value bits, EXTEND, the DC range
// the encoder can code, big-endian loads and stores, the 0xFF byte test of
// byte stuffing (B.1.1.5), and the AC coding loop over any bit sink.
class zorvcBaselineCoding {
public:
    // A folded code word of the encoder tables: bits 27-31 the number of
    // bits to emit, bits 0-26 the code shifted left by the value bits.
    using CodeWord = std::uint32_t;
    static constexpr int codeWordLengthShift = 27;
    static constexpr CodeWord codeWordCodeMask = 0x7FFFFFF;

    // Entries of one component class in the folded table: 0 EOB, 1+c DC
    // category c, 15 ZRL, 16*s+r AC run r / size s.
    static constexpr int eobEntry = 0;
    static constexpr int zrlEntry = 15;
    static constexpr int dcEntry(int category) { return 1 + category; }
    static constexpr int acEntry(int run, int category) { return 16 * category + run; }

    // The largest DC difference the encoder codes: +-2047 lie in size
    // category 11, but the encoder rejects them.
    static constexpr int maxDCDifference = 2046;
    // The standard AC tables (K.5, K.6) have codes for size categories
    // 1..10 only.
    static constexpr int maxACCategory = 10;
    static constexpr int maxACValue = (1 << maxACCategory) - 1;
    // Entries of one component class: up to AC run 15 of the largest size.
    static constexpr int entriesPerClass = 16 * maxACCategory + 16;

    // A Huffman code has at most 16 bits (T.81 C.2); a DC difference takes up
    // to 11 additional bits, an AC value up to maxACCategory.
    static constexpr int maxCodeBits = 16;
    static constexpr int maxSymbolBits = maxCodeBits + 11;
    static constexpr int maxACSymbolBits = maxCodeBits + maxACCategory;
    // A block is a DC symbol and at most 63 AC symbols: ZRL and EOB codes
    // only ever stand for zero coefficients that would take longer codes.
    // This bounds what a block's code takes in the scan, read or written.
    static constexpr int maxBlockBits = maxSymbolBits + 63 * maxACSymbolBits;

    // A 4-byte group with every byte 0xFF, each followed by a stuffed 0x00.
    static constexpr int maxStuffedGroupBytes = 8;

    // Wraps modulo 2^16, as the stored coefficients and predictors do.
    static std::int16_t wrap16(int value) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(value)); }

    // The DC difference the encoder codes for `value` after `predictor`,
    // taken as a signed 16-bit number.
    static int dcDifference(int value, int predictor) { return wrap16(value - predictor); }
    static bool dcDifferenceCodable(int difference)
    {
        return difference >= -maxDCDifference && difference <= maxDCDifference;
    }

    // Number of significant bits of |value|; 0 for 0.
    static int sizeCategory(int value)
    {
        const unsigned int magnitude = static_cast<unsigned int>(value < 0 ? -value : value);
        return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
    }

    // The value bits of a value of the given category: the value itself
    // when positive, the low bits of value - 1 when negative.
    static std::uint32_t valueBits(int value, int category)
    {
        const int bits = value < 0 ? value - 1 : value;
        return static_cast<std::uint32_t>(bits) & ((1u << category) - 1u);
    }

    // EXTEND of T.81 F.2.2.1 (Figure F.12): `size` additional bits taken as
    // an unsigned number; a leading 0 bit marks a negative value.
    static int extend(unsigned int bits, int size)
    {
        const unsigned int half = 1u << (size - 1);
        return bits >= half ? static_cast<int>(bits) : static_cast<int>(bits) - static_cast<int>(2 * half - 1);
    }

    // An AC value the standard tables can code. Larger ones cannot come from
    // a decoded scan; clamping them keeps the output a valid JPEG all the same.
    static int codableACValue(int value)
    {
        return value > maxACValue ? maxACValue : value < -maxACValue ? -maxACValue : value;
    }

    // The code word of a DC difference that dcDifferenceCodable accepts.
    static CodeWord dcCodeWord(const CodeWord* codes, int difference)
    {
        const int category = sizeCategory(difference);
        return codes[dcEntry(category)] | valueBits(difference, category);
    }

    // The AC codes of a block in zigzag order up to and including position
    // lastNonZero (63 to look at every position), then EOB when zeros are
    // left: runs over 15 go out as ZRL codes before the value that ends
    // them, trailing zeros of any length as one EOB. `zigzag` gives the
    // natural index of each zigzag position; sink.putCodeWord takes each
    // folded code word with its value bits.
    template <typename Sink>
    static void codeACs(const std::int16_t* block, const int* zigzag, const CodeWord* codes, int lastNonZero,
                        Sink& sink)
    {
        int run = 0;
        for (int k = 1; k <= lastNonZero; ++k) {
            const int coefficient = block[zigzag[k]];
            if (coefficient == 0) {
                ++run;
                continue;
            }
            const int value = codableACValue(coefficient);
            for (; run > 15; run -= 16)
                sink.putCodeWord(codes[zrlEntry]);
            const int category = sizeCategory(value);
            sink.putCodeWord(codes[acEntry(run, category)] | valueBits(value, category));
            run = 0;
        }
        if (run > 0 || lastNonZero < 63)
            sink.putCodeWord(codes[eobEntry]);
    }

    static std::uint32_t loadBigEndian32(const unsigned char* p)
    {
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    }

    static std::uint64_t loadBigEndian64(const unsigned char* p)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return __builtin_bswap64(word);
#else
        return static_cast<std::uint64_t>(loadBigEndian32(p)) << 32 | loadBigEndian32(p + 4);
#endif
    }

    static void storeBigEndian64(unsigned char* p, std::uint64_t word)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        word = __builtin_bswap64(word);
        std::memcpy(p, &word, sizeof word);
#else
        for (int n = 0; n < 8; ++n)
            p[n] = static_cast<unsigned char>(word >> (56 - 8 * n));
#endif
    }

    // Byte stuffing (T.81 B.1.1.5): writes a byte, and a 0x00 after it when
    // it is 0xFF; returns the position after them.
    static unsigned char* putStuffedByte(unsigned char* out, unsigned char byte)
    {
        *out++ = byte;
        if (byte == 0xFF)
            *out++ = 0x00;
        return out;
    }

    // The same for the 8 bytes of a group, most significant first: one
    // store when none of them is 0xFF, which is nearly always.
    static unsigned char* putStuffedGroup(unsigned char* out, std::uint64_t group)
    {
        if (ffBytesOf(group) == 0) {
            storeBigEndian64(out, group);
            return out + 8;
        }
        for (int shift = 56; shift >= 0; shift -= 8)
            out = putStuffedByte(out, static_cast<unsigned char>(group >> shift));
        return out;
    }

    // The same where the 16 bytes from `out` on may all be written, as fast
    // as it goes on a dense scan, where about one group in ten has a 0xFF:
    // first the predicted branch for none (measured faster than doing
    // without it), then a group with one 0xFF without a branch on where it
    // stands: the group goes out whole, and the 8 bytes from just after the
    // 0xFF on are written again as 0x00 and the bytes after that 0xFF. Two
    // or more 0xFF go byte by byte.
    static unsigned char* putStuffedGroupWithRoom(unsigned char* out, std::uint64_t group)
    {
        const std::uint64_t ffBytes = ffBytesOf(group);
        storeBigEndian64(out, group);
        if (ffBytes == 0)
            return out + 8;
        if ((ffBytes & (ffBytes - 1)) != 0)
            return putStuffedGroup(out, group);
        const int before = __builtin_clzll(ffBytes) >> 3;
        storeBigEndian64(out + before + 1, ((group << (8 * before)) << 8) >> 8);
        return out + 9;
    }

    // Copies the bytes from `from` on that come before the first 0xFF, eight
    // at a time while eight of the `available` are left; returns how many it
    // copied. What follows (an 0xFF and its stuffed 0x00, or the last few
    // bytes) is the caller's to take byte by byte. The group with the 0xFF
    // is written whole, so `to` needs room for `available` bytes: the bytes
    // after the returned count are the caller's to overwrite.
    static std::size_t copyBytesBeforeFF(const unsigned char* from, std::size_t available, unsigned char* to)
    {
        std::size_t n = 0;
        for (; available - n >= 8; n += 8) {
            std::uint64_t group;
            std::memcpy(&group, from + n, 8);
            std::memcpy(to + n, &group, 8);
            const std::uint64_t ffBytes = ffBytesOf(loadBigEndian64(from + n));
            if (ffBytes != 0)
                return n + static_cast<std::size_t>(__builtin_clzll(ffBytes) >> 3);
        }
        return n;
    }

    // The number of 0xFF bytes among `length` bytes: how many stuffed 0x00
    // bytes they take. Sixteen bytes at a time with SSE2 (a byte counter per
    // lane, summed before it can wrap), eight at a time elsewhere.
    static std::size_t countFFBytes(const unsigned char* bytes, std::size_t length)
    {
        std::size_t count = 0;
        std::size_t n = 0;
#if defined(__SSE2__)
        const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
        while (length - n >= 16) {
            std::size_t chunks = (length - n) / 16;
            chunks = chunks < 255 ? chunks : 255;
            __m128i lanes = _mm_setzero_si128();
            for (; chunks > 0; --chunks, n += 16)
                lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + n)), ones));
            const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
            count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                     static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        }
#endif
        // A 1 in each 0xFF byte, summed into the top byte by the multiply.
        for (; n + 8 <= length; n += 8)
            count += static_cast<std::size_t>(((ffBytesOf(loadBigEndian64(bytes + n)) >> 7) * 0x0101010101010101u) >> 56);
        for (; n < length; ++n)
            count += bytes[n] == 0xFF;
        return count;
    }

    // The top bit of every byte of `word` that is 0xFF, exactly: no carry
    // runs from one byte into the next, so the first set bit marks the
    // first 0xFF. Zero when the bytes need no stuffing (T.81 B.1.1.5).
    static std::uint64_t ffBytesOf(std::uint64_t word)
    {
        const std::uint64_t inverted = ~word;
        const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
        return ~(((inverted & low7) + low7) | inverted | low7);
    }
};
