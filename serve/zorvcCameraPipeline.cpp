// Building, feeding and failing one camera session's pipeline.
#include "serve/zorvcCameraPipeline.h"

#include <cstdlib>
#include <new>

#include "common/zorvc_namespace.h"
#include "input/zorvcFramewiseZovikDecoder.h"
#include "serve/zorvcJpegCollector.h"
#include "serve/zorvcPushedStreamSource.h"
#include "serve/zorvcServeConverter.h"
#include "serve/zorvcServeDecoderBackEnd.h"
#include "serve/zorvcServeLog.h"
#include "serve/zorvcStreamFailure.h"

zorvcCameraPipeline* zorvcCameraPipeline::active = nullptr;

namespace {

// The bytes handed to one decode call. Any size gives the same frames; a
// larger one only means fewer calls.
const int decodeChunk = 64 * 1024;

// The one fatal outcome whose line the converter writes to standard output
// rather than through sendStatusMsg.
const char invalidCodewordLine[] = " !!! invalid codeword !!!";

// Sets the active pipeline for the duration of a scope.
struct ActiveScope {
    zorvcCameraPipeline*& slot;
    zorvcCameraPipeline* saved;
    ActiveScope(zorvcCameraPipeline*& slot, zorvcCameraPipeline* now) : slot(slot), saved(slot) { slot = now; }
    ~ActiveScope() { slot = saved; }
};

}  // namespace

std::unique_ptr<zorvcCameraPipeline> zorvcCameraPipeline::build(const std::string& cameraName, Events events)
{
    std::unique_ptr<zorvcCameraPipeline> pipeline(new zorvcCameraPipeline());
    pipeline->camera = cameraName;
    ActiveScope scope(active, pipeline.get());
    // Built in the filter's order; each object, once handed on, is owned by
    // the next, so only the decoder is deleted.
    zorvcJpegCollector* collector = new zorvcJpegCollector(events.frameConverted);
    zorvcServeConverter* converter = new zorvcServeConverter(collector);
    zorvcPushedStreamSource* source = new zorvcPushedStreamSource();
    zorvcServeDecoderBackEnd* backEnd = new zorvcServeDecoderBackEnd();
    backEnd->onFrameComplete = events.frameReceived;
    backEnd->onResolution = events.resolution;
    pipeline->decoder = new zorvcFramewiseZovikDecoder(source, backEnd, converter);
    pipeline->decoder->setCompleteAtEOI(true);
    pipeline->source = source;
    return pipeline;
}

zorvcCameraPipeline::~zorvcCameraPipeline()
{
    ActiveScope scope(active, this);
    delete decoder;
}

bool zorvcCameraPipeline::feed(const unsigned char* bytes, size_t count)
{
    if (hasFailed)
        return false;
    ActiveScope scope(active, this);
    source->push(bytes, count);
    try {
        while (source->remaining() > 0) {
            if (decoder->decode(decodeChunk) == 0)
                break;
        }
    } catch (const zorvcStreamFailure&) {
        hasFailed = true;
        // Every fatal line but one goes through sendStatusMsg just before
        // the fatal call, from the stream decoder itself or from the
        // converter's fatal helpers (without a context); every other line
        // names its sender as context.
        if (lastContext == nullptr || lastContext == decoder)
            failureLine = "zorvc: " + lastLine;
        else
            failureLine = invalidCodewordLine;
        plainJpeg = decoder->rejectedAsPlainJpeg();
        source->push(nullptr, 0);
        return false;
    } catch (const std::bad_alloc&) {
        // A frame's JPEG that cannot be held; nothing may leave through
        // libcurl's C frames, so this too ends the session.
        hasFailed = true;
        failureLine = "out of memory while converting";
        source->push(nullptr, 0);
        return false;
    }
    return true;
}

void zorvcCameraPipeline::installHandlers()
{
    zorvc::setFatalHandler(&zorvcCameraPipeline::fatal);
    zorvc::setStatusHandler(&zorvcCameraPipeline::statusLine);
}

void zorvcCameraPipeline::statusLine(const char* text, void* context)
{
    if (active != nullptr) {
        active->lastLine = text;
        active->lastContext = context;
        zorvcServeLog::write(zorvcServeLog::Debug, "camera %s: zorvc: %s", active->camera.c_str(), text);
    } else {
        zorvcServeLog::write(zorvcServeLog::Debug, "zorvc: %s", text);
    }
}

void zorvcCameraPipeline::fatal(int)
{
    // Only a pipeline being fed can fail; anything else is a fault of the
    // server itself, where ending as the filter would is all that is left.
    if (active == nullptr || active->decoder == nullptr)
        std::exit(zorvc::fatalExitStatus);
    throw zorvcStreamFailure();
}
