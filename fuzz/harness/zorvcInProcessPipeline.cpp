#include "fuzz/harness/zorvcInProcessPipeline.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/zorvc_namespace.h"
#include "fuzz/harness/zorvcStreamMemory.h"
#include "input/zorvcDefaultZovikDecoderBackEnd.h"
#include "input/zorvcFramewiseZovikDecoder.h"
#include "output/zorvcMJPEGServerpushWriter.h"
#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

// Present only when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

int diagnosticFd = 2;

// Thrown by the fatal handler; nothing else may catch it, so it is not
// derived from std::exception.
struct FatalExit {
    int status;
};

[[noreturn]] void throwFatal(int status)
{
    throw FatalExit{status};
}

// Points one descriptor at a temporary file and reads back what was
// written to it when done.
class DescriptorCapture {
public:
    explicit DescriptorCapture(int fd) : target(fd)
    {
        file = std::tmpfile();
        saved = dup(target);
        if (file == nullptr || saved < 0)
            std::abort();
        dup2(fileno(file), target);
    }
    // Bytes written so far.
    long written() const { return lseek(target, 0, SEEK_CUR); }
    // Restores the descriptor; returns what was written, the first `limit`
    // bytes only when limit >= 0.
    std::string finish(long limit)
    {
        dup2(saved, target);
        close(saved);
        std::string text;
        std::rewind(file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
        if (limit >= 0 && static_cast<size_t>(limit) < text.size())
            text.resize(static_cast<size_t>(limit));
        return text;
    }
    int savedDescriptor() const { return saved; }

private:
    int target;
    int saved;
    FILE* file;
};

}  // namespace

int zorvcInProcessPipeline::diagnosticDescriptor()
{
    return diagnosticFd;
}

zorvcInProcessPipeline::Result zorvcInProcessPipeline::run(const unsigned char* data, size_t size,
                                                           const Options& options)
{
    Result result;

    // Unless told otherwise the Motion JPEG goes into memory.
    char* memoryOutput = nullptr;
    size_t memoryOutputSize = 0;
    const bool ownsOut = options.outStream == nullptr && options.receiver == nullptr;
    FILE* out = options.outStream;
    if (ownsOut) {
        out = open_memstream(&memoryOutput, &memoryOutputSize);
        if (out == nullptr)
            std::abort();
    }

    DescriptorCapture* errCapture = nullptr;
    DescriptorCapture* outCapture = nullptr;
    if (options.captureConsole) {
        std::fflush(stdout);
        errCapture = new DescriptorCapture(2);
        outCapture = new DescriptorCapture(1);
        diagnosticFd = errCapture->savedDescriptor();
        if (__sanitizer_set_report_fd != nullptr)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(diagnosticFd)));
    }

    zorvcZovikScanToJPEGConverterBackEnd* receiver =
        options.receiver != nullptr ? options.receiver : new zorvcMJPEGServerpushWriter(out, options.boundary);
    auto* converter = new zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(receiver);
    auto* source = new zorvcStreamMemory(data, size, options.chunkSizes, options.poisonUnfilled);
    zorvcZovikDecoderBackEnd* backEnd =
        options.backEnd != nullptr ? options.backEnd : new zorvcDefaultZovikDecoderBackEnd();
    zorvcStreamDecoder* decoder = new zorvcFramewiseZovikDecoder(source, backEnd, converter);

    zorvc::setFatalHandler(throwFatal);
    try {
        while (decoder->decode(options.decodeSize) != 0) {
        }
    } catch (const FatalExit& fatal) {
        result.fatal = true;
        result.fatalStatus = fatal.status;
    }
    zorvc::setFatalHandler(nullptr);

    // A dying process leaves behind exactly what stdio held at exit();
    // take that before the teardown writes its closing lines.
    std::fflush(stdout);
    if (out != nullptr)
        std::fflush(out);
    std::string outputAtEnd;
    if (ownsOut)
        outputAtEnd.assign(memoryOutput, memoryOutputSize);
    long errAtEnd = errCapture != nullptr ? errCapture->written() : 0;
    long outAtEnd = outCapture != nullptr ? outCapture->written() : 0;

    delete decoder;

    std::fflush(stdout);
    if (ownsOut) {
        std::fclose(out);
        result.output = result.fatal ? outputAtEnd : std::string(memoryOutput, memoryOutputSize);
        std::free(memoryOutput);
    }
    if (options.captureConsole) {
        if (__sanitizer_set_report_fd != nullptr)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(2)));
        diagnosticFd = 2;
        result.consoleText = outCapture->finish(result.fatal ? outAtEnd : -1);
        result.statusText = errCapture->finish(result.fatal ? errAtEnd : -1);
        delete outCapture;
        delete errCapture;
    }
    return result;
}
