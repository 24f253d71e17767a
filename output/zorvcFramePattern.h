// The file names of -o, from a checked printf-style pattern.
#pragma once

// The file names of -o: a printf-style pattern with one integer conversion.

#include <string>

// The pattern is checked before it is ever used as a format: it may hold
// exactly one conversion, d, i or u with only flags ("-+ 0") and a width of
// at most three digits, in the file name rather than in a directory, and
// "%%" for a percent sign. Nothing else with a '%' passes.
class zorvcFramePattern {
public:
    // Empty when the pattern is usable; otherwise what is wrong with it.
    static std::string problemWith(const char* pattern);

    // pattern must have passed problemWith.
    explicit zorvcFramePattern(const char* pattern);

    std::string nameFor(int frame) const;
    // Where the files go: the pattern's directory part ("." when it has
    // none), percent signs undoubled.
    const std::string& directory() const { return directoryName; }

private:
    std::string format;
    bool isUnsigned;
    std::string directoryName;
};
