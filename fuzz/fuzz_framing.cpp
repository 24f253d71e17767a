// libFuzzer target for the framing alone: the stream decoder with a byte
// source that delivers the input in chunks, a recording back-end and a scan
// decoder that checks everything handed to it (see
// zorvcBoundsCheckingScanDecoder). Each input is parsed twice, in the chunk
// size that bits 0-6 of byte 0 select and unsplit; both runs must produce
// the same events, the same bytes handed on and the same ending. Bit 7
// selects live parsing (frames complete at their EOI, as with -l).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/zorvc_namespace.h"
#include "fuzz/harness/zorvcBoundsCheckingScanDecoder.h"
#include "fuzz/harness/zorvcRecordingDecoderBackEnd.h"
#include "fuzz/harness/zorvcStreamMemory.h"
#include "input/zorvcFramewiseZovikDecoder.h"

namespace {

struct FatalExit {
    int status;
};

[[noreturn]] void throwFatal(int status)
{
    throw FatalExit{status};
}

struct Outcome {
    std::string events;
    unsigned checksum = 0;
    bool fatal = false;
};

[[noreturn]] void fail(const char* what, const std::string& events)
{
    std::fprintf(stderr, "framing fault: %s (events %s)\n", what, events.c_str());
    std::abort();
}

// Per frame the framing reports: the two tables as they arrive (Y, then
// U), the resolution when it changed (R), then the frame (S) and its
// completion (C), in one go.
void checkEventOrder(const std::string& events, const zorvcRecordingDecoderBackEnd& backEnd)
{
    size_t resolutions = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const char e = events[i];
        const char next = i + 1 < events.size() ? events[i + 1] : '\0';
        if (e == 'R' && next != 'S')
            fail("resolution change not right before a frame", events);
        if (e == 'S' && next != 'C')
            fail("frame not completed right after the sweep", events);
        if (e == 'C' && (i == 0 || events[i - 1] != 'S'))
            fail("completion without sweep", events);
        if (e == 'Y' && next != 'U' && next != '\0')
            fail("luminance table not followed by chrominance table", events);
        if (e == 'R')
            ++resolutions;
    }
    if (resolutions != backEnd.resolutions.size())
        fail("resolution count", events);
    for (size_t i = 1; i < backEnd.resolutions.size(); ++i)
        if (backEnd.resolutions[i] == backEnd.resolutions[i - 1])
            fail("unchanged resolution reported", events);
    if (events.find('S') != std::string::npos && (backEnd.resolutions.empty() || events.find('R') > events.find('S')))
        fail("first frame not announced", events);
}

Outcome parse(const unsigned char* data, size_t size, int chunk, bool live)
{
    Outcome outcome;
    auto* source = new zorvcStreamMemory(data, size, chunk > 0 ? std::vector<int>{chunk} : std::vector<int>{}, true);
    auto* backEnd = new zorvcRecordingDecoderBackEnd(&outcome.events);
    auto* scanDecoder = new zorvcBoundsCheckingScanDecoder(source, &outcome.events);
    auto* decoder = new zorvcFramewiseZovikDecoder(source, backEnd, scanDecoder);
    decoder->setCompleteAtEOI(live);
    zorvc::setFatalHandler(throwFatal);
    try {
        while (decoder->decode(2048) != 0) {
        }
    } catch (const FatalExit& fatal) {
        if (fatal.status != zorvc::fatalExitStatus)
            std::abort();
        outcome.fatal = true;
    }
    zorvc::setFatalHandler(nullptr);
    checkEventOrder(outcome.events, *backEnd);
    outcome.checksum = scanDecoder->checksum;
    delete decoder;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int chunk = data[0] & 0x7F;
    const bool live = (data[0] & 0x80) != 0;
    const Outcome split = parse(data + 1, size - 1, chunk, live);
    const Outcome whole = parse(data + 1, size - 1, 0, live);
    if (split.fatal != whole.fatal)
        fail("chunked and unsplit runs end differently", split.events + " / " + whole.events);
    if (split.events != whole.events)
        fail("chunked and unsplit runs report different events", split.events + " / " + whole.events);
    if (split.checksum != whole.checksum)
        fail("chunked and unsplit runs hand on different bytes", split.events);
    return 0;
}
