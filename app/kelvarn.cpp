// kelvarn: reads a Zovik camera stream on stdin and writes Motion JPEG on
// stdout, plain or as a multipart server-push body (-s); live (-l) and with
// part lengths (-L) on request.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "common/zorvc_namespace.h"
#include "input/zorvcDefaultZovikDecoderBackEnd.h"
#include "input/zorvcFramewiseZovikDecoder.h"
#include "input/zorvcStreamStandardIn.h"
#include "output/zorvcMJPEGServerpushWriter.h"
#include "output/zorvcWriteOutcome.h"
#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

namespace {

const char* const serverPushBoundary = "ZORAVEK_Fast_Serverpush";
const int chunkSize = 2048;

void usage(const char* programName, FILE* out)
{
    std::fprintf(out, "%s: Convert an Zovik stream to MJPEG\n", programName);
    std::fprintf(out, "\n");
    std::fprintf(out, "Usage: %s [options]\n", programName);
    std::fprintf(out, "\n");
    std::fprintf(out, "Options:\n");
    std::fprintf(out, "-b : Use built-in routines instead of acceleration (Note: acceleration \n");
    std::fprintf(out, "     is only available if compiled in. Currently, Intel's \"Integrated \n");
    std::fprintf(out, "     Performance Primitves\" library is supported on Windows and Linux.)\n");
    std::fprintf(out, "-h : This message\n");
    std::fprintf(out, "-s : Insert a MIME separator between JPEG frames (useful within CGI scripts)\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "Examples:\n");
    std::fprintf(out, "cat file1.zvk file2.zvk | %s > file.mjpg\n", programName);
    std::fprintf(out, "curl http://<camera_ip>/control/faststream.jpg?stream=Zovik | %s -s\n", programName);
    std::fprintf(out, "C:\\> type file1.zvk | %s > file.mjpg\n", programName);
    std::fprintf(out, "\n");
}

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

struct Options {
    const char* boundary = "";  // empty for plain output
    bool live = false;          // -l: every frame leaves as soon as its EOI is read
    bool partLength = false;    // -L: Content-Length in every part header
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    int option;
    while ((option = getopt(argc, argv, "bhslL")) != -1) {
        switch (option) {
        case 'b':  // the software path is the only one, so -b is -h
        case 'h':
            usage("kelvarn", stdout);
            options.boundary = serverPushBoundary;
            break;
        case 's':
            options.boundary = serverPushBoundary;
            break;
        case 'l':
            options.live = true;
            break;
        case 'L':
            // Only a multipart body has part headers to carry a length.
            options.partLength = true;
            options.boundary = serverPushBoundary;
            break;
        default:
            // getopt has already said what was wrong; carry on regardless.
            break;
        }
    }
    return options;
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
    const Options options = parseOptions(argc, argv);

    // Construction failures are thrown and left uncaught on purpose: there
    // is nothing useful to do without a whole pipeline. Each object, once
    // handed on, is owned by the next one, so only the decoder is deleted.
    zorvcMJPEGServerpushWriter* writer =
        new zorvcMJPEGServerpushWriter(stdout, options.boundary, options.live, options.partLength);
    zorvcWriteOutcome outcome;
    writer->reportOutcomeTo(&outcome);
    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly* converter =
        new zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(writer);
    zorvcStreamStandardIn* source = new zorvcStreamStandardIn();
    zorvcDefaultZovikDecoderBackEnd* backEnd = new zorvcDefaultZovikDecoderBackEnd();
    zorvcFramewiseZovikDecoder* decoder = new zorvcFramewiseZovikDecoder(source, backEnd, converter);
    decoder->setCompleteAtEOI(options.live);
    streamDecoder = decoder;
    zorvc::setFatalHandler(explainFatalError);

    while (decoder->decode(chunkSize) != 0) {
    }

    const bool endedInsideFrame = decoder->endsInsideFrame();
    delete decoder;
    finishStandardOutput(outcome);
    return reportEnd(outcome, endedInsideFrame);
}
