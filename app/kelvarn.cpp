// kelvarn: reads a Zovik camera stream on stdin and writes Motion JPEG on
// stdout, plain or as a multipart server-push body (-s); live (-l), with
// part lengths (-L) or times (-t), a number of frames (-n) or one file per
// frame (-o) on request.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "app/zorvcCommandLine.h"
#include "common/zorvcInstructionSetCap.h"
#include "common/zorvc_namespace.h"
#include "input/zorvcDefaultZovikDecoderBackEnd.h"
#include "input/zorvcFramewiseZovikDecoder.h"
#include "input/zorvcStreamStandardIn.h"
#include "output/zorvcJPEGFileWriter.h"
#include "output/zorvcMJPEGServerpushWriter.h"
#include "output/zorvcWriteOutcome.h"
#include "scan/encode/zorvcWideRunCopy.h"
#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

namespace {

const int chunkSize = 2048;

// Output to a regular file goes out in 256 KiB blocks: that size made
// writing a frame cheapest, from 10 KB frames to 400 KB ones (the C
// library's own 4 KiB block costs up to three times as much for small
// frames). Pipes, terminals and sockets keep the library's buffering: a
// larger block there saved nothing and would hold frames back from a live
// reader. glibc ignores the size unless it is given the buffer too.
void bufferFileOutput()
{
    static char fileOutputBuffer[256 * 1024];
    struct stat status;
    if (fstat(fileno(stdout), &status) == 0 && S_ISREG(status.st_mode))
        std::setvbuf(stdout, fileOutputBuffer, _IOFBF, sizeof fileOutputBuffer);
}

const zorvcFramewiseZovikDecoder* streamDecoder = nullptr;

// Runs after the fatal line, before the exit it would have made anyway:
// a JPEG given by mistake gets a word on what is wrong with it.
[[noreturn]] void explainFatalError(int status)
{
    if (streamDecoder != nullptr && streamDecoder->rejectedAsPlainJpeg())
        std::fputs("kelvarn: the input is a JPEG or Motion JPEG, not a Zovik camera stream\n", stderr);
    std::exit(status);
}

// Someone who typed the command alone sees why nothing happens.
void hintAtTerminalInput()
{
    if (isatty(STDIN_FILENO))
        std::fputs("kelvarn: reading a Zovik stream from standard input, which is a terminal "
                   "(to convert a file: kelvarn < file.zvk; Ctrl-D ends the input)\n",
                   stderr);
}

// The JPEG receiver the options ask for, with its report going to
// *outcome; framesWritten then tells how many frames it has taken.
struct Receiver {
    zorvcZovikScanToJPEGConverterBackEnd* receiver = nullptr;
    zorvcMJPEGServerpushWriter* stream = nullptr;  // null with -o
    zorvcJPEGFileWriter* files = nullptr;          // null without -o

    int framesWritten() const { return stream != nullptr ? stream->getFramesWritten() : files->getFramesWritten(); }
};

Receiver makeReceiver(const zorvcCommandLine& options, zorvcWriteOutcome* outcome)
{
    Receiver made;
    if (options.filePattern != nullptr) {
        made.files = new zorvcJPEGFileWriter(zorvcFramePattern(options.filePattern));
        made.files->reportOutcomeTo(outcome);
        made.receiver = made.files;
    } else {
        made.stream = new zorvcMJPEGServerpushWriter(stdout, options.boundary, options.live, options.partLength,
                                                     options.timestamps);
        made.stream->reportOutcomeTo(outcome);
        made.receiver = made.stream;
    }
    return made;
}

// What -n and -t need from the decoder.
void connectOptions(zorvcFramewiseZovikDecoder* decoder, const zorvcCommandLine& options, const Receiver& receiver)
{
    decoder->setCompleteAtEOI(options.live);
    if (options.frameLimit > 0) {
        const int limit = options.frameLimit;
        decoder->setStopCondition([receiver, limit] { return receiver.framesWritten() >= limit; });
    }
    if (options.timestamps && receiver.stream != nullptr) {
        zorvcMJPEGServerpushWriter* writer = receiver.stream;
        decoder->setFrameTimeListener([writer](const timespec& time) { writer->setFrameTime(time); });
    }
}

// Buffered output can fail as late as its last flush, and a file system
// may report a lost write only when the file is closed. A descriptor that
// was never open fails to close with EBADF; every write to it has already
// failed, or nothing was written at all.
void finishStandardOutput(zorvcWriteOutcome& outcome)
{
    if (outcome.failed())
        return;
    if (std::fflush(stdout) != 0) {
        outcome.noteFailure(errno, "standard output");
        return;
    }
    outcome.framesDelivered = outcome.framesCompleted;
    if (std::fclose(stdout) != 0 && errno != EBADF) {
        outcome.noteFailure(errno, "standard output");
        outcome.framesDelivered = 0;
    }
}

// The lines that follow the frame count when the run did not go as it
// should; the exit status for them.
int reportEnd(const zorvcWriteOutcome& outcome, bool endedInsideFrame)
{
    if (endedInsideFrame)
        std::fputs("kelvarn: the input ended inside a frame; that frame was not converted\n", stderr);
    if (!outcome.failed())
        return 0;
    std::fprintf(stderr, "kelvarn: writing %s failed (%s); %d of %d frames were not written\n",
                 outcome.failedTarget.c_str(), std::strerror(outcome.errorNumber), outcome.framesNotWritten(),
                 outcome.framesCompleted);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    bufferFileOutput();  // before anything, the usage text included, is written
    zorvcWideRunCopy::capAt(zorvcInstructionSetCap::fromEnvironment(stderr));
    const zorvcCommandLine options = zorvcCommandLine::parse(argc, argv);
    zorvc::setQuietStatus(options.quiet);
    hintAtTerminalInput();

    // Construction failures are thrown and left uncaught on purpose: there
    // is nothing useful to do without a whole pipeline. Each object, once
    // handed on, is owned by the next one, so only the decoder is deleted.
    zorvcWriteOutcome outcome;
    const Receiver receiver = makeReceiver(options, &outcome);
    zorvcConverterOptions converterOptions;
    converterOptions.encoderBufferBytes = options.buffers.encoderBytes;
    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly* converter =
        new zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(receiver.receiver, converterOptions);
    zorvcStreamStandardIn* source = new zorvcStreamStandardIn();
    zorvcDefaultZovikDecoderBackEnd* backEnd = new zorvcDefaultZovikDecoderBackEnd();
    zorvcFramewiseZovikDecoder* decoder =
        new zorvcFramewiseZovikDecoder(source, backEnd, converter, options.buffers.prefetchBytes);
    connectOptions(decoder, options, receiver);
    streamDecoder = decoder;
    zorvc::setFatalHandler(explainFatalError);

    while (decoder->decode(chunkSize) != 0) {
    }

    const bool endedInsideFrame = decoder->endsInsideFrame();
    delete decoder;
    if (options.filePattern == nullptr)
        finishStandardOutput(outcome);
    return reportEnd(outcome, endedInsideFrame);
}
