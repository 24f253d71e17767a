#pragma once

// A framewise decoder wired to recording doubles and an in-memory source:
// the stream goes in, the log of every call comes out.

#include <memory>
#include <string>
#include <vector>

#include "input/zorvcFramewiseZovikDecoder.h"
#include "support/CallLog.h"
#include "support/ChunkedByteSource.h"
#include "support/RecordingDecoderBackEnd.h"
#include "support/RecordingScanDecoder.h"
#include "support/StreamBuilder.h"

namespace kelvarn_test {

struct FramingPipeline {
    // chunkSize 0: the source gives as much as each fetch asks for.
    explicit FramingPipeline(const Bytes& stream, int chunkSize = 0, bool echo = false)
    {
        log.echo = echo;
        scanDecoder = new RecordingScanDecoder(log);
        backEnd = new RecordingDecoderBackEnd(log);
        decoder.reset(new zorvcFramewiseZovikDecoder(new ChunkedByteSource(stream, chunkSize, &log), backEnd,
                                                     scanDecoder));
    }

    // Calls decode until it returns 0, with the maxBytes values in turn;
    // returns the sum of what decode returned.
    long run(const std::vector<int>& maxBytesCycle = {2048})
    {
        long total = 0;
        for (size_t call = 0;; ++call) {
            const int got = decoder->decode(maxBytesCycle[call % maxBytesCycle.size()]);
            if (got == 0)
                return total;
            total += got;
        }
    }

    std::vector<std::string> entriesStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& entry : log.entries)
            if (entry.compare(0, prefix.size(), prefix) == 0)
                found.push_back(entry);
        return found;
    }

    CallLog log;  // first member: it outlives the doubles that write to it
    RecordingScanDecoder* scanDecoder;
    RecordingDecoderBackEnd* backEnd;
    std::unique_ptr<zorvcFramewiseZovikDecoder> decoder;
};

// 64 distinct table values, so swapped or shifted tables show.
inline Bytes quantTable(int seed)
{
    Bytes values(64);
    for (int i = 0; i < 64; ++i)
        values[i] = static_cast<unsigned char>(seed + i);
    return values;
}

// The calls that decoding the whole stream at once produces, teardown
// included.
inline std::vector<std::string> wholeStreamCalls(const Bytes& stream)
{
    FramingPipeline pipeline(stream);
    pipeline.run({static_cast<int>(stream.size())});
    pipeline.decoder.reset();
    return pipeline.log.entries;
}

}  // namespace kelvarn_test
