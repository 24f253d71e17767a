#pragma once

// Sorting a run's ending into the outcomes a damaged stream may have:
// a normal end (with corrupt frames or not), or a fatal end with exactly one
// of the program's fatal lines.

#include <string>
#include <vector>

namespace kelvarn_robust {

// The last line of a fatal end on stderr, "zorvc: " included.
inline const std::vector<std::string>& fatalStatusLines()
{
    static const std::vector<std::string> lines = {
        "zorvc: !!! Zovik decoder failure (no_good_state) !!!\n",
        "zorvc: !!! Zovik decoder failure (invalid scan termination) !!!\n",
        "zorvc: !!! Zovik decoder failure (prefetch buffer overflow) !!!\n",
        "zorvc: unexpected marker encountered!\n",
        "zorvc: not more scan bytes!\n",
        "zorvc: Out of Range\n",
        "zorvc: Huffman Buffer Overflow!\n",
    };
    return lines;
}

// The one fatal line that goes to stdout instead.
inline const std::string& invalidCodewordLine()
{
    static const std::string line = " !!! invalid codeword !!!\n";
    return line;
}

inline size_t countOccurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

inline bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Empty when stderr/stdout text fits a fatal end: exactly one fatal line,
// and it is the last thing the program wrote on its stream.
inline std::string checkFatalEnd(const std::string& err, const std::string& consoleTail)
{
    size_t fatalLines = countOccurrences(consoleTail, invalidCodewordLine());
    bool lastIsFatal = fatalLines == 1 && endsWith(consoleTail, invalidCodewordLine());
    for (const std::string& line : fatalStatusLines()) {
        const size_t n = countOccurrences(err, line);
        fatalLines += n;
        if (n == 1 && endsWith(err, line))
            lastIsFatal = true;
    }
    if (fatalLines != 1)
        return "expected exactly one fatal line, found " + std::to_string(fatalLines);
    if (!lastIsFatal)
        return "the fatal line is not the last one written";
    if (err.find("Frames written:") != std::string::npos)
        return "a fatal end wrote the frame count";
    return "";
}

const std::string okFrameMarker = "tiles OK ------\n";
const std::string corruptFrameLine = "zorvc: @@@@@@@@ zorvcDefaultZovikDecoderBackEnd : CORRUPT FRAME\n";

// Empty when stderr fits a normal end: no fatal line, every completed frame
// reported as OK or corrupt, and the count of frames written at the end
// equal to the number of frames converted.
inline std::string checkNormalEnd(const std::string& err, const std::string& console, size_t jpegFrames)
{
    for (const std::string& line : fatalStatusLines())
        if (err.find(line) != std::string::npos)
            return "fatal line in a normal end: " + line;
    if (console.find(invalidCodewordLine()) != std::string::npos)
        return "invalid codeword line in a normal end";
    const size_t ok = countOccurrences(err, okFrameMarker);
    if (ok != jpegFrames)
        return "frames reported OK: " + std::to_string(ok) + ", JPEGs written: " + std::to_string(jpegFrames);
    if (!endsWith(err, "Frames written: " + std::to_string(jpegFrames) + "\n"))
        return "frame count line missing or wrong";
    return "";
}

// JPEG frames in plain output: each starts with SOI followed by APP0.
inline size_t countJpegFrames(const std::string& plainOutput)
{
    return countOccurrences(plainOutput, std::string("\xFF\xD8\xFF\xE0", 4));
}

}  // namespace kelvarn_robust
