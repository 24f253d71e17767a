// kelvarn: reads a Zovik camera stream on stdin and writes Motion JPEG on
// stdout, plain or as a multipart server-push body (-s); live (-l) and with
// part lengths (-L) on request.

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "common/zorvcBufferLimits.h"
#include "common/zorvcInstructionSetCap.h"
#include "common/zorvc_namespace.h"
#include "input/zorvcDefaultZovikDecoderBackEnd.h"
#include "input/zorvcFramewiseZovikDecoder.h"
#include "input/zorvcStreamStandardIn.h"
#include "output/zorvcMJPEGServerpushWriter.h"
#include "scan/encode/zorvcWideRunCopy.h"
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
    zorvcBufferLimits buffers;  // -M N: both at N MiB
};

// -M's value: a whole number of MiB from 1 to the largest; anything else
// ends the run before any input is read.
int bufferMiB(const char* text)
{
    char* end = nullptr;
    const long mib = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || mib < 1 || mib > zorvcBufferLimits::largestMiB) {
        std::fprintf(stderr, "kelvarn: -M takes a whole number of MiB from 1 to %d\n", zorvcBufferLimits::largestMiB);
        std::exit(2);
    }
    return static_cast<int>(mib);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    int option;
    while ((option = getopt(argc, argv, "bhslLM:")) != -1) {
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
        case 'M':
            options.buffers = zorvcBufferLimits::ofMiB(bufferMiB(optarg));
            break;
        default:
            // getopt has already said what was wrong; carry on regardless,
            // unless -M lacks its value (a buffer size is no option to guess).
            if (optopt == 'M')
                bufferMiB("");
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

}  // namespace

int main(int argc, char** argv)
{
    bufferFileOutput();  // before anything, the usage text included, is written
    zorvcWideRunCopy::capAt(zorvcInstructionSetCap::fromEnvironment(stderr));
    const Options options = parseOptions(argc, argv);

    // Construction failures are thrown and left uncaught on purpose: there
    // is nothing useful to do without a whole pipeline. Each object, once
    // handed on, is owned by the next one, so only the decoder is deleted.
    zorvcMJPEGServerpushWriter* writer =
        new zorvcMJPEGServerpushWriter(stdout, options.boundary, options.live, options.partLength);
    zorvcConverterOptions converterOptions;
    converterOptions.encoderBufferBytes = options.buffers.encoderBytes;
    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly* converter =
        new zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(writer, converterOptions);
    zorvcStreamStandardIn* source = new zorvcStreamStandardIn();
    zorvcDefaultZovikDecoderBackEnd* backEnd = new zorvcDefaultZovikDecoderBackEnd();
    zorvcFramewiseZovikDecoder* decoder =
        new zorvcFramewiseZovikDecoder(source, backEnd, converter, options.buffers.prefetchBytes);
    decoder->setCompleteAtEOI(options.live);
    streamDecoder = decoder;
    zorvc::setFatalHandler(explainFatalError);

    while (decoder->decode(chunkSize) != 0) {
    }

    delete decoder;
    return 0;
}
