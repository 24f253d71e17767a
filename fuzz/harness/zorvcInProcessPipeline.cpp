#include "fuzz/harness/zorvcInProcessPipeline.h"

#include <sys/mman.h>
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

// Points one descriptor at an in-memory file and reads back what was
// written to it when done. The file is made once per descriptor and
// emptied for every capture: a fuzz target captures on every input.
class DescriptorCapture {
public:
    explicit DescriptorCapture(int fd) : target(fd), file(reusedFile(fd))
    {
        saved = dup(target);
        if (file < 0 || saved < 0 || ftruncate(file, 0) != 0 || lseek(file, 0, SEEK_SET) != 0)
            std::abort();
        dup2(file, target);
    }
    // Bytes written so far.
    long written() const { return lseek(target, 0, SEEK_CUR); }
    // Restores the descriptor; returns what was written, the first `limit`
    // bytes only when limit >= 0.
    std::string finish(long limit)
    {
        dup2(saved, target);
        close(saved);
        long size = lseek(file, 0, SEEK_CUR);
        if (limit >= 0 && limit < size)
            size = limit;
        std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = pread(file, &text[done], text.size() - done, static_cast<off_t>(done));
            if (n <= 0)
                std::abort();
            done += static_cast<size_t>(n);
        }
        return text;
    }
    int savedDescriptor() const { return saved; }

private:
    static int reusedFile(int fd)
    {
        static int files[3] = {-1, -1, -1};
        if (fd < 0 || fd > 2)
            std::abort();
        if (files[fd] < 0)
            files[fd] = memfd_create("kelvarn-capture", MFD_CLOEXEC);
        return files[fd];
    }

    int target;
    int file;
    int saved;
};

// Ends the run before the converter is handed a picture beyond the bound.
struct AreaExceeded {
};

class AreaBoundBackEnd : public zorvcDefaultZovikDecoderBackEnd {
public:
    explicit AreaBoundBackEnd(long tiles) : maxTiles(tiles) {}

    void videoResolutionChanged(int width, int height) override
    {
        const long tilesX = (static_cast<long>(width) + 15) / 16;
        const long tilesY = (static_cast<long>(height) + 15) / 16;
        if (tilesX * tilesY > maxTiles)
            throw AreaExceeded{};
        zorvcDefaultZovikDecoderBackEnd::videoResolutionChanged(width, height);
    }

private:
    long maxTiles;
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
        options.receiver != nullptr
            ? options.receiver
            : new zorvcMJPEGServerpushWriter(out, options.boundary, options.live, options.partLength);
    auto* converter = new zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly(receiver, options.paths);
    auto* source = new zorvcStreamMemory(data, size, options.chunkSizes, options.poisonUnfilled);
    zorvcZovikDecoderBackEnd* backEnd = options.backEnd;
    if (backEnd == nullptr)
        backEnd = options.maxTiles > 0 ? new AreaBoundBackEnd(options.maxTiles) : new zorvcDefaultZovikDecoderBackEnd();
    auto* decoder = new zorvcFramewiseZovikDecoder(source, backEnd, converter);
    decoder->setCompleteAtEOI(options.live);

    zorvc::setFatalHandler(throwFatal);
    try {
        while (decoder->decode(options.decodeSize) != 0) {
        }
    } catch (const FatalExit& fatal) {
        result.fatal = true;
        result.fatalStatus = fatal.status;
    } catch (const AreaExceeded&) {
        result.areaExceeded = true;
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
