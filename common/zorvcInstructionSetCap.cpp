// KELVARN_SIMD read into a level.
#include "common/zorvcInstructionSetCap.h"

#include <cstdlib>
#include <cstring>

zorvcInstructionSetCap::Level zorvcInstructionSetCap::parse(const char* value, bool& known)
{
    // Written on every path, so what the caller left in it has no effect.
    known = true;
    if (value == nullptr || value[0] == '\0')
        return avx512;
    struct Named {
        const char* name;
        Level level;
    };
    static const Named names[] = {{"portable", portable}, {"sse2", sse2}, {"avx2", avx2}, {"avx512", avx512}};
    // The match is exact, case included: "avx2" gives avx2, but "AVX2" runs through the whole
    // table and ends as unknown.
    for (const Named& named : names)
        if (std::strcmp(value, named.name) == 0)
            return named.level;
    known = false;
    return avx512;
}

zorvcInstructionSetCap::Level zorvcInstructionSetCap::fromEnvironment(std::FILE* warnings)
{
    bool known = true;
    // An unset variable comes back from getenv as null, which parse accepts as known, so it brings
    // no warning.
    const Level level = parse(std::getenv("KELVARN_SIMD"), known);
    // The value itself is not echoed: it could hold anything, terminal controls included.
    if (!known)
        std::fputs("kelvarn: KELVARN_SIMD is not one of avx512, avx2, sse2, portable; using the default\n",
                   warnings);
    return level;
}
