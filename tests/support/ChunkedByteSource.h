#pragma once

// A byte source over bytes held in memory that hands them out at most
// chunkSize at a time (0: as many as asked for), so a test can cut a stream
// at every possible place. Like every source it delivers nothing more once
// it has returned 0, so a caller that asks for 0 bytes loses the rest.

#include <algorithm>
#include <cstring>
#include <vector>

#include "input/zorvcStreamSource.h"
#include "support/CallLog.h"

namespace kelvarn_test {

class ChunkedByteSource : public zorvcStreamSource {
public:
    ChunkedByteSource(std::vector<unsigned char> bytes, int chunkSize, CallLog* log = nullptr)
        : bytes(std::move(bytes)), chunkSize(chunkSize), log(log)
    {
    }
    ~ChunkedByteSource() override
    {
        if (log != nullptr)
            log->add("delete source");
    }

    int fetchBytes(unsigned char* buffer, int maxBytes) override
    {
        int count = std::min(maxBytes, static_cast<int>(bytes.size() - position));
        if (chunkSize > 0)
            count = std::min(count, chunkSize);
        if (dry || count <= 0) {
            dry = true;
            return 0;
        }
        std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(count));
        position += static_cast<size_t>(count);
        return count;
    }

private:
    std::vector<unsigned char> bytes;
    size_t position = 0;
    bool dry = false;
    int chunkSize;
    CallLog* log;
};

}  // namespace kelvarn_test
