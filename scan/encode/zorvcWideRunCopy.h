// The run copy of the image writer, 16, 32 or 64 bytes at a time, chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/zorvcInstructionSetCap.h"
#include "scan/coding/zorvcBaselineCoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__)
#include <immintrin.h>
#include <tmmintrin.h>
#define ZORVC_WIDE_RUN_COPY_SHUFFLES 1
#if defined(__x86_64__)
#define ZORVC_WIDE_RUN_COPY_EXPANDS 1
#endif
#endif
#endif

#if defined(ZORVC_WIDE_RUN_COPY_SHUFFLES)
namespace zorvcWideRunCopyTables {
// For each pattern of 0xFF among 8 bytes (bit i: byte i): the shuffle
// that puts a 0x00 after each (index 0x80 gives 0), and the bytes it
// makes.
struct Stuffings {
    unsigned char order[256][16];
    unsigned char length[256];
};

constexpr Stuffings makeStuffings()
{
    Stuffings table{};
    for (int pattern = 0; pattern < 256; ++pattern) {
        int out = 0;
        for (int byte = 0; byte < 8; ++byte) {
            table.order[pattern][out++] = static_cast<unsigned char>(byte);
            if ((pattern >> byte & 1) != 0)
                table.order[pattern][out++] = 0x80;
        }
        table.length[pattern] = static_cast<unsigned char>(out);
        while (out < 16)
            table.order[pattern][out++] = 0x80;
    }
    return table;
}

inline constexpr Stuffings stuffings = makeStuffings();
}  // namespace zorvcWideRunCopyTables
#endif

// Copies whole pairs of 64-bit groups of a bit-shifted run: to the image as
// they are, and to the scan stuffed (T.81 B.1.1.5). Byte i of the output is
// byte i of the source shifted left by `shift`, with the top bits of byte
// i + 1 below it; one compare finds the 0xFF bytes among sixteen.
//
// On a dense scan about one 16-byte stretch in five holds a 0xFF, too many
// for a branch to be predicted well, so where the processor has SSSE3 (not
// part of every x86-64, so chosen at run time) each half of the stretch is
// stuffed with one byte shuffle from a table of 256, without a branch.
// With SSE2 alone the stuffing branches on a 0xFF; elsewhere the caller
// copies group by group.
//
// Where the processor has AVX2, 32 bytes are shifted at once, and two
// 32-byte shuffles (each lane of 16 its own) stuff their four quarters from
// the same table: one vector shift and one store to the image per four
// groups instead of two, and half the shuffles.
//
// Where AVX-512 has byte expansion (VBMI2), 64 bytes are shifted at once,
// and each 32 of them are stuffed by one expanding move: every byte goes
// out in turn, and a zero goes in after each 0xFF. Its mask comes from the
// 0xFF mask with two bit-field instructions (BMI2), with no table at all:
// the copy then takes about a third of the instructions of the shuffles.
class zorvcWideRunCopy {
public:
    // In order of width: a narrower kind runs wherever a wider one does.
    enum Kind { groupByGroup, sse2, shuffles, wideShuffles, expands };

    // The widest copy this processor runs.
    static Kind widest()
    {
#if defined(ZORVC_WIDE_RUN_COPY_SHUFFLES)
        __builtin_cpu_init();
#if defined(ZORVC_WIDE_RUN_COPY_EXPANDS)
        if (__builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2"))
            return expands;
#endif
        if (__builtin_cpu_supports("avx2"))
            return wideShuffles;
        return __builtin_cpu_supports("ssse3") ? shuffles : sse2;
#elif defined(__SSE2__)
        return sse2;
#else
        return groupByGroup;
#endif
    }

    // The copy in use: the widest, unless a test chooses a narrower one.
    static inline Kind chosen = widest();

    // The widest copy this processor runs within a cap.
    static Kind widestUpTo(zorvcInstructionSetCap::Level cap)
    {
        const Kind within[] = {groupByGroup, sse2, wideShuffles, expands};
        const Kind processor = widest();
        return within[cap] < processor ? within[cap] : processor;
    }

    // Holds the copy in use at or below a cap (KELVARN_SIMD, read once by
    // the program); never widens it.
    static void capAt(zorvcInstructionSetCap::Level cap)
    {
        const Kind capped = widestUpTo(cap);
        chosen = capped < chosen ? capped : chosen;
    }

    // The instruction set of a copy, as --version names it.
    static const char* nameOf(Kind kind)
    {
        const char* const names[] = {"portable", "sse2", "ssse3", "avx2", "avx512"};
        return names[kind];
    }

    static const char* name() { return nameOf(chosen); }

    // Copies pairs of groups from `in` (the source `shift` bits into that
    // byte) while at least two of `groups` are left, moving the three
    // pointers on; returns the groups left. Each pair writes at most 32
    // bytes from `scan` on; the source is read up to 17 bytes past the
    // start of the last pair.
    static std::size_t copyPairs(const unsigned char*& in, unsigned char*& image, unsigned char*& scan,
                                 unsigned int shift, std::size_t groups)
    {
        switch (chosen) {
#if defined(ZORVC_WIDE_RUN_COPY_EXPANDS)
        case expands:
            return copyPairsWithExpands(in, image, scan, shift, groups);
#endif
#if defined(ZORVC_WIDE_RUN_COPY_SHUFFLES)
        case wideShuffles:
            return copyPairsWithWideShuffles(in, image, scan, shift, groups);
        case shuffles:
            return copyPairsWithShuffles(in, image, scan, shift, groups);
#endif
#if defined(__SSE2__)
        case sse2:
            return copyPairsWithSse2(in, image, scan, shift, groups);
#endif
        default:
            return groups;
        }
    }

private:
#if defined(__SSE2__)
    // The shift of 16 source bytes: with 16-bit shifts, masking off the bits
    // they carry across the bytes of a lane.
    struct Shifter {
        explicit Shifter(unsigned int shift)
            : left(_mm_cvtsi32_si128(static_cast<int>(shift))),
              right(_mm_cvtsi32_si128(static_cast<int>(8 - shift))),
              highBits(_mm_set1_epi8(static_cast<char>(0xFFu << shift & 0xFFu))),
              lowBits(_mm_set1_epi8(static_cast<char>(0xFFu >> (8 - shift))))
        {
        }

        __m128i operator()(const unsigned char* in) const
        {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1));
            return _mm_or_si128(_mm_and_si128(_mm_sll_epi16(here, left), highBits),
                                _mm_and_si128(_mm_srl_epi16(next, right), lowBits));
        }

        __m128i left, right, highBits, lowBits;
    };

    static unsigned int ffBytesOf(__m128i bytes)
    {
        return static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xFF)))));
    }

    static std::size_t copyPairsWithSse2(const unsigned char*& from, unsigned char*& imageAt, unsigned char*& scanAt,
                                         unsigned int shift, std::size_t groups)
    {
        using Coding = zorvcBaselineCoding;
        // Locals: stores through byte pointers could otherwise alias them.
        const unsigned char* in = from;
        unsigned char* image = imageAt;
        unsigned char* scan = scanAt;
        const Shifter shifted(shift);
        for (; groups >= 2; groups -= 2, in += 16, image += 16) {
            const __m128i bytes = shifted(in);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(image), bytes);
            if (ffBytesOf(bytes) == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(scan), bytes);
                scan += 16;
                continue;
            }
            scan = Coding::putStuffedGroupWithRoom(scan, Coding::loadBigEndian64(image));
            scan = Coding::putStuffedGroupWithRoom(scan, Coding::loadBigEndian64(image + 8));
        }
        from = in;
        imageAt = image;
        scanAt = scan;
        return groups;
    }
#endif

#if defined(ZORVC_WIDE_RUN_COPY_SHUFFLES)
    __attribute__((target("ssse3"))) static std::size_t copyPairsWithShuffles(const unsigned char*& from,
                                                                              unsigned char*& imageAt,
                                                                              unsigned char*& scanAt,
                                                                              unsigned int shift, std::size_t groups)
    {
        return shufflePairs(from, imageAt, scanAt, shift, groups);
    }

    // The 16-byte shuffles' loop, also the wider copies' last pair: inlined
    // there, a short run's tail costs no call and no second set-up.
    __attribute__((target("ssse3"), always_inline)) static inline std::size_t shufflePairs(const unsigned char*& from,
                                                                                         unsigned char*& imageAt,
                                                                                         unsigned char*& scanAt,
                                                                                         unsigned int shift,
                                                                                         std::size_t groups)
    {
        using zorvcWideRunCopyTables::stuffings;
        const unsigned char* in = from;
        unsigned char* image = imageAt;
        unsigned char* scan = scanAt;
        const Shifter shifted(shift);
        // The high half's shuffles take bytes 8-15 (0x80 + 8 still gives 0).
        const __m128i highHalf = _mm_set1_epi8(8);
        for (; groups >= 2; groups -= 2, in += 16, image += 16) {
            const __m128i bytes = shifted(in);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(image), bytes);
            const unsigned int ffBytes = ffBytesOf(bytes);
            const unsigned int low = ffBytes & 0xFF;
            const unsigned int high = ffBytes >> 8;
            const __m128i lowOrder = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stuffings.order[low]));
            const __m128i highOrder =
                _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stuffings.order[high])), highHalf);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(scan), _mm_shuffle_epi8(bytes, lowOrder));
            scan += stuffings.length[low];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(scan), _mm_shuffle_epi8(bytes, highOrder));
            scan += stuffings.length[high];
        }
        from = in;
        imageAt = image;
        scanAt = scan;
        return groups;
    }
#endif
#if defined(ZORVC_WIDE_RUN_COPY_SHUFFLES)
    // The 32 source bytes from `at`, shifted as Shifter shifts 16.
    __attribute__((target("avx2"), always_inline)) static inline __m256i shifted32(const unsigned char* at,
                                                                                 __m128i left, __m128i right,
                                                                                 __m256i highBits)
    {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
        return _mm256_or_si256(_mm256_and_si256(_mm256_sll_epi16(here, left), highBits),
                               _mm256_andnot_si256(highBits, _mm256_srl_epi16(next, right)));
    }

    __attribute__((target("avx2"), always_inline)) static inline unsigned int ffBytesOf32(__m256i bytes)
    {
        const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
        return static_cast<unsigned int>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, ff)));
    }

    // The number of bits set, as a 64-bit offset: with the int of
    // __builtin_popcount each store's place took two more instructions.
    __attribute__((target("popcnt"), always_inline)) static inline std::uint64_t onesIn(std::uint64_t mask)
    {
#if defined(__x86_64__)
        return static_cast<std::uint64_t>(_mm_popcnt_u64(mask));
#else
        return static_cast<unsigned int>(__builtin_popcountll(mask));
#endif
    }

    // Stores 32 bytes stuffed at `scan` (at most 64 bytes written) and
    // returns the end. Lane 0 stuffs quarters 0 (first shuffle) and 1
    // (second), lane 1 quarters 2 and 3; where each quarter goes is the
    // quarters before it, 8 bytes and a zero per 0xFF.
    __attribute__((target("avx2,popcnt"), always_inline)) static inline unsigned char* stuffed32(unsigned char* scan,
                                                                                               __m256i bytes,
                                                                                               unsigned int ffBytes)
    {
        using zorvcWideRunCopyTables::stuffings;
        auto order = [](unsigned int pattern) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(stuffings.order[pattern]));
        };
        const __m256i firstOrder =
            _mm256_inserti128_si256(_mm256_castsi128_si256(order(ffBytes & 0xFF)), order(ffBytes >> 16 & 0xFF), 1);
        // The second quarter of a lane takes its bytes 8-15 (0x80 + 8 still gives 0).
        const __m256i secondOrder = _mm256_add_epi8(
            _mm256_inserti128_si256(_mm256_castsi128_si256(order(ffBytes >> 8 & 0xFF)), order(ffBytes >> 24), 1),
            _mm256_set1_epi8(8));
        const __m256i first = _mm256_shuffle_epi8(bytes, firstOrder);
        const __m256i second = _mm256_shuffle_epi8(bytes, secondOrder);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scan), _mm256_castsi256_si128(first));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scan + 8 + onesIn(ffBytes & 0xFFu)),
                         _mm256_castsi256_si128(second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scan + 16 + onesIn(ffBytes & 0xFFFFu)),
                         _mm256_extracti128_si256(first, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scan + 24 + onesIn(ffBytes & 0xFFFFFFu)),
                         _mm256_extracti128_si256(second, 1));
        return scan + 32 + onesIn(ffBytes);
    }

    // Two pairs at a time: 32 bytes stuff to at most 64, the room of their
    // four groups. Where a block's stores go depends on its 0xFF bytes; with
    // those found two blocks ahead, the stores' places are known early (the
    // copy took 0.72 ns per 8 bytes with them found in the same block, 0.59
    // two ahead, against 0.72 for the 16-byte shuffles).
    __attribute__((target("avx2,popcnt"))) static std::size_t copyPairsWithWideShuffles(const unsigned char*& from,
                                                                                      unsigned char*& imageAt,
                                                                                      unsigned char*& scanAt,
                                                                                      unsigned int shift,
                                                                                      std::size_t groups)
    {
        const unsigned char* in = from;
        unsigned char* image = imageAt;
        unsigned char* scan = scanAt;
        const __m128i left = _mm_cvtsi32_si128(static_cast<int>(shift));
        const __m128i right = _mm_cvtsi32_si128(static_cast<int>(8 - shift));
        const __m256i highBits = _mm256_set1_epi8(static_cast<char>(0xFFu << shift & 0xFFu));
        if (groups >= 8) {
            __m256i bytes = shifted32(in, left, right, highBits);
            unsigned int ffBytes = ffBytesOf32(bytes);
            __m256i nextBytes = shifted32(in + 32, left, right, highBits);
            unsigned int nextFFBytes = ffBytesOf32(nextBytes);
            // Two blocks a turn, so that the blocks ahead change places
            // once a turn rather than once a block.
            for (; groups >= 16; groups -= 8, in += 64, image += 64) {
                const __m256i third = shifted32(in + 64, left, right, highBits);
                const unsigned int thirdFFBytes = ffBytesOf32(third);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(image), bytes);
                scan = stuffed32(scan, bytes, ffBytes);
                const __m256i fourth = shifted32(in + 96, left, right, highBits);
                const unsigned int fourthFFBytes = ffBytesOf32(fourth);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(image + 32), nextBytes);
                scan = stuffed32(scan, nextBytes, nextFFBytes);
                bytes = third;
                ffBytes = thirdFFBytes;
                nextBytes = fourth;
                nextFFBytes = fourthFFBytes;
            }
            if (groups >= 12) {
                const __m256i afterNext = shifted32(in + 64, left, right, highBits);
                const unsigned int afterNextFFBytes = ffBytesOf32(afterNext);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(image), bytes);
                scan = stuffed32(scan, bytes, ffBytes);
                bytes = nextBytes;
                ffBytes = nextFFBytes;
                nextBytes = afterNext;
                nextFFBytes = afterNextFFBytes;
                groups -= 4;
                in += 32;
                image += 32;
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(image), bytes);
            scan = stuffed32(scan, bytes, ffBytes);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(image + 32), nextBytes);
            scan = stuffed32(scan, nextBytes, nextFFBytes);
            groups -= 8;
            in += 64;
            image += 64;
        }
        if (groups >= 4) {
            const __m256i bytes = shifted32(in, left, right, highBits);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(image), bytes);
            scan = stuffed32(scan, bytes, ffBytesOf32(bytes));
            groups -= 4;
            in += 32;
            image += 32;
        }
        from = in;
        imageAt = image;
        scanAt = scan;
        // A last pair as the 16-byte shuffles copy it.
        return groups >= 2 ? shufflePairs(from, imageAt, scanAt, shift, groups) : groups;
    }
#endif
#if defined(ZORVC_WIDE_RUN_COPY_EXPANDS)
    // The mask that spreads n bytes, whose 0xFF bytes are those of `ffBytes`,
    // over n + (their number) bytes: 1 for each byte, and 0 for the zero
    // after each 0xFF. Byte i takes two places, 2i and 2i + 1; the second is
    // used only after an 0xFF; the places used, packed, are the mask.
    __attribute__((target("bmi2"))) static std::uint64_t expansionOf(std::uint32_t ffBytes)
    {
        const std::uint64_t firsts = 0x5555555555555555u;
        const std::uint64_t used = firsts | _pdep_u64(ffBytes, ~firsts);
        return _pext_u64(firsts, used);
    }

    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt"))) static std::size_t
    copyPairsWithExpands(const unsigned char*& from, unsigned char*& imageAt, unsigned char*& scanAt,
                         unsigned int shift, std::size_t groups)
    {
        const unsigned char* in = from;
        unsigned char* image = imageAt;
        unsigned char* scan = scanAt;
        // Byte i shifted left, with the top bits of byte i + 1 below it: the
        // 16-bit shifts carry bits across the bytes of a lane, which the
        // select by `highBits` drops.
        const __m128i left = _mm_cvtsi32_si128(static_cast<int>(shift));
        const __m128i right = _mm_cvtsi32_si128(static_cast<int>(8 - shift));
        const __m512i highBits = _mm512_set1_epi8(static_cast<char>(0xFFu << shift & 0xFFu));
        const __m512i ff = _mm512_set1_epi8(static_cast<char>(0xFF));
        // Four pairs at a time: each 32 bytes stuff to at most 64, the room
        // their four groups are given, and a store of 64 bytes stays in it.
        for (; groups >= 8; groups -= 8, in += 64, image += 64) {
            const __m512i here = _mm512_loadu_si512(in);
            const __m512i next = _mm512_loadu_si512(in + 1);
            const __m512i bytes =
                _mm512_ternarylogic_epi32(highBits, _mm512_sll_epi16(here, left), _mm512_srl_epi16(next, right), 0xCA);
            _mm512_storeu_si512(image, bytes);
            const std::uint64_t ffBytes = _mm512_cmpeq_epi8_mask(bytes, ff);
            const std::uint32_t low = static_cast<std::uint32_t>(ffBytes);
            const std::uint32_t high = static_cast<std::uint32_t>(ffBytes >> 32);
            _mm512_storeu_si512(scan, _mm512_maskz_expand_epi8(expansionOf(low), bytes));
            scan += 32 + onesIn(low);
            // (The zero-masked form: the plain one trips GCC 12's uninitialised warning.)
            const __m512i upper = _mm512_maskz_shuffle_i64x2(0xFF, bytes, bytes, 0xEE);
            _mm512_storeu_si512(scan, _mm512_maskz_expand_epi8(expansionOf(high), upper));
            scan += 32 + onesIn(high);
        }
        // The last pairs one at a time: 16 bytes stuff to at most 32.
        const __m128i highBitsOf16 = _mm_set1_epi8(static_cast<char>(0xFFu << shift & 0xFFu));
        const __m128i ffOf16 = _mm_set1_epi8(static_cast<char>(0xFF));
        for (; groups >= 2; groups -= 2, in += 16, image += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1));
            const __m128i bytes = _mm_ternarylogic_epi32(highBitsOf16, _mm_sll_epi16(here, left),
                                                         _mm_srl_epi16(next, right), 0xCA);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(image), bytes);
            const std::uint32_t ffBytes = _mm_cmpeq_epi8_mask(bytes, ffOf16);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(scan),
                                _mm256_maskz_expand_epi8(static_cast<__mmask32>(expansionOf(ffBytes)),
                                                         _mm256_castsi128_si256(bytes)));
            scan += 16 + onesIn(ffBytes);
        }
        from = in;
        imageAt = image;
        scanAt = scan;
        return groups;
    }
#endif
};
