#pragma once

// The calls made on the recording test doubles, one text line per call in
// the order they arrived. The doubles of one pipeline share a log, so the
// order of scan decoder and back-end calls against each other is kept.
// With echo set every entry also goes to standard error as "call: <entry>",
// so that a death test can see what the child did before it ended.

#include <cstdio>
#include <string>
#include <vector>

namespace kelvarn_test {

class CallLog {
public:
    void add(const std::string& entry)
    {
        entries.push_back(entry);
        if (echo) {
            std::fprintf(stderr, "call: %s\n", entry.c_str());
            std::fflush(stderr);
        }
    }

    // Lowercase hex, two digits a byte, no separators.
    static std::string hex(const unsigned char* bytes, int count)
    {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 0x0F];
        }
        return text;
    }

    std::vector<std::string> entries;
    bool echo = false;
};

}  // namespace kelvarn_test
