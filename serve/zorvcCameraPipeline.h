// One camera session's pipeline: byte source, stream decoder, converter, JPEG collector.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "serve/zorvcServeFrame.h"

class zorvcFramewiseZovikDecoder;
class zorvcPushedStreamSource;

// Built fresh for every connection to the camera and destroyed whole when
// the connection ends or the stream fails, so no state of one session
// reaches the next.
//
// Where the filter would print a fatal line and exit (a malformed stream,
// an encoder limit), the server's fatal handler throws zorvcStreamFailure
// instead; feed() catches it, so the exception never leaves this class and
// never crosses libcurl's or libevent's C frames. After a failure the
// pipeline takes no more bytes; its owner destroys it, which frees the
// decoder, converter and collector as at a normal end. The shared encoder
// state it may have left mid-frame is re-aimed by the next frame of any
// converter (zorvcServeConverter).
class zorvcCameraPipeline {
public:
    struct Events {
        std::function<void(zorvcServeFrame)> frameConverted;
        std::function<void()> frameReceived;  // every completed frame, converted or corrupt
        std::function<void(int, int)> resolution;
    };

    // The one place a session's pipeline is put together.
    static std::unique_ptr<zorvcCameraPipeline> build(const std::string& cameraName, Events events);
    ~zorvcCameraPipeline();

    // Runs the bytes through the pipeline. False when the stream failed;
    // fatalLine then holds the line the filter would have printed.
    bool feed(const unsigned char* bytes, size_t count);
    bool failed() const { return hasFailed; }
    const std::string& fatalLine() const { return failureLine; }
    // The stream was refused where a JPEG differs from a camera stream: the
    // camera most likely sends Motion JPEG rather than its Zovik stream.
    bool failedOnPlainJpeg() const { return plainJpeg; }

    // Installs the process-wide fatal and status handlers (once, at start):
    // status lines go to the log at debug level, tagged with the camera.
    static void installHandlers();

private:
    zorvcCameraPipeline() = default;
    static void statusLine(const char* text, void* context);
    [[noreturn]] static void fatal(int status);

    std::string camera;
    zorvcFramewiseZovikDecoder* decoder = nullptr;  // owns source, back-end, converter, collector
    zorvcPushedStreamSource* source = nullptr;      // owned by the decoder
    bool hasFailed = false;
    bool plainJpeg = false;
    std::string failureLine;
    std::string lastLine;             // the last status line while this pipeline ran
    const void* lastContext = nullptr;

    static zorvcCameraPipeline* active;  // the pipeline being fed or built, if any
};
