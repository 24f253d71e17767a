#include "bench/KelvarnInProcess.h"

#include <algorithm>
#include <cstring>

#include "input/zorvcFramewiseZovikDecoder.h"
#include "input/zorvcStreamSource.h"
#include "input/zorvcZovikDecoderBackEnd.h"
#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"
#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

namespace kelvarn_bench {

namespace {

const int chunkSize = 2048;  // what the program asks for per decode call

// Hands out the bytes of a stream held in memory, as standard input would.
class MemoryStreamSource : public zorvcStreamSource {
public:
    explicit MemoryStreamSource(const std::vector<unsigned char>& bytes) : bytes(bytes) {}

    int fetchBytes(unsigned char* buffer, int maxBytes) override
    {
        const size_t left = bytes.size() - position;
        const size_t count = std::min(left, static_cast<size_t>(std::max(maxBytes, 0)));
        std::memcpy(buffer, bytes.data() + position, count);
        position += count;
        return static_cast<int>(count);
    }

private:
    const std::vector<unsigned char>& bytes;
    size_t position = 0;
};

// Counts errors; every other event is ignored, so the benchmark measures the
// conversion and not the status lines.
class QuietBackEnd : public zorvcZovikDecoderBackEnd {
public:
    explicit QuietBackEnd(int& errors) : errors(errors) {}

    void videoResolutionChanged(int, int) override {}
    void errorEncountered() override { ++errors; }
    void frameComplete() override {}
    void provideVideoTilePixelTarget(int, int, unsigned int** target, int*) override { *target = nullptr; }
    void videoTileReceived() override {}

private:
    int& errors;
};

// Copies each frame into one buffer that is reused from frame to frame and
// notes the time when the frame is complete.
class SinkReceiver : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    SinkReceiver(KelvarnRun& run, bool keepJpegs) : run(run), keepJpegs(keepJpegs) { frame.reserve(4u << 20); }

    void beginFrame() override { frame.clear(); }
    void receiveJPEGBytes(unsigned char* bytes, int count) override
    {
        if (count > 0)
            frame.insert(frame.end(), bytes, bytes + count);
    }
    void endFrame() override
    {
        run.frameEnds.push_back(Clock::now());
        if (keepJpegs)
            run.jpegs.push_back(frame);
    }

private:
    KelvarnRun& run;
    bool keepJpegs;
    std::vector<unsigned char> frame;
};

// The converter on its plain reference paths.
zorvcConverterOptions referencePaths()
{
    zorvcConverterOptions options;
    options.referenceDecoding = true;
    options.referenceEncoding = true;
    return options;
}

}  // namespace

KelvarnRun runKelvarn(const std::vector<unsigned char>& stream, bool keepJpegs, bool plainPaths)
{
    KelvarnRun run;
    run.frameEnds.reserve(4096);
    // Ownership as in the program: the decoder owns source, back-end and
    // converter, the converter owns the receiver.
    auto* receiver = new SinkReceiver(run, keepJpegs);
    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly* converter =
        plainPaths ? new zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(receiver, referencePaths())
                   : new zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(receiver);
    auto* decoder =
        new zorvcFramewiseZovikDecoder(new MemoryStreamSource(stream), new QuietBackEnd(run.errors), converter);
    while (decoder->decode(chunkSize) != 0) {
    }
    delete decoder;
    return run;
}

}  // namespace kelvarn_bench
