// Checking and expanding the -o pattern.
#include "output/zorvcFramePattern.h"

#include <cstdio>
#include <cstring>

namespace {

const int maxWidthDigits = 3;

struct Scan {
    int conversions = 0;
    char conversion = 0;
    size_t conversionAt = 0;  // offset of the conversion's '%'
    std::string problem;
};

// Walks the pattern once, as printf would, accepting only what is allowed.
Scan scanPattern(const char* pattern)
{
    Scan scan;
    for (size_t i = 0; pattern[i] != '\0'; ++i) {
        if (pattern[i] != '%')
            continue;
        const size_t at = i++;
        if (pattern[i] == '%')
            continue;
        while (pattern[i] != '\0' && std::strchr("-+ 0", pattern[i]) != nullptr)
            ++i;
        int digits = 0;
        while (pattern[i] >= '0' && pattern[i] <= '9') {
            ++i;
            ++digits;
        }
        if (digits > maxWidthDigits || pattern[i] == '\0' || std::strchr("diu", pattern[i]) == nullptr) {
            scan.problem = "only %d, %i or %u (with flags - + space 0 and a width) and %% may follow a '%'";
            return scan;
        }
        ++scan.conversions;
        scan.conversion = pattern[i];
        scan.conversionAt = at;
    }
    if (scan.conversions != 1)
        scan.problem = "the pattern needs exactly one integer conversion, such as %06d (%% writes a percent sign)";
    return scan;
}

std::string undoublePercents(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        plain += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
            ++i;
    }
    return plain;
}

}  // namespace

std::string zorvcFramePattern::problemWith(const char* pattern)
{
    const Scan scan = scanPattern(pattern);
    if (!scan.problem.empty())
        return scan.problem;
    const char* lastSlash = std::strrchr(pattern, '/');
    if (lastSlash != nullptr && static_cast<size_t>(lastSlash - pattern) > scan.conversionAt)
        return "the number must be in the file name, not in a directory";
    return "";
}

zorvcFramePattern::zorvcFramePattern(const char* pattern)
    : format(pattern), isUnsigned(scanPattern(pattern).conversion == 'u')
{
    const size_t slash = format.rfind('/');
    if (slash == std::string::npos)
        directoryName = ".";
    else
        directoryName = slash == 0 ? "/" : undoublePercents(format.substr(0, slash));
}

// The format holds one checked integer conversion and nothing else that
// takes an argument.
std::string zorvcFramePattern::nameFor(int frame) const
{
    const int length = isUnsigned ? std::snprintf(nullptr, 0, format.c_str(), static_cast<unsigned>(frame))
                                  : std::snprintf(nullptr, 0, format.c_str(), frame);
    if (length < 0)
        return "";
    std::string name(static_cast<size_t>(length), '\0');
    if (isUnsigned)
        std::snprintf(&name[0], name.size() + 1, format.c_str(), static_cast<unsigned>(frame));
    else
        std::snprintf(&name[0], name.size() + 1, format.c_str(), frame);
    return name;
}
