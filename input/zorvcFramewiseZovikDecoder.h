// The framewise stream decoder: frames and segments found in the byte stream.
#pragma once

#include <ctime>
#include <functional>
#include <utility>

#include "common/zorvcBufferLimits.h"
#include "input/zorvcZovikDecoder.h"

class zorvcFramewiseZovikScanDecoder;

// Cuts the byte stream into frames: reads chunks into the prefetch buffer,
// walks each frame's segments with a state machine that resumes at any byte,
// hands the quantization tables and every complete frame to the scan decoder.
class zorvcFramewiseZovikDecoder : public zorvcZovikDecoder {
public:
    // One complete frame, handed to the scan decoder. Both pointers point
    // into the prefetch buffer and are valid only during performScanSweep.
    struct UndecodedFrameDescriptor {
        int width;                 // picture width in pixels
        int height;                // picture height in pixels
        int tilesX;                // width in 16-pixel tiles, rounded up
        int tilesY;                // height in 16-pixel tiles, rounded up
        unsigned char* scanBytes;  // first byte after the SOS segment
        int scanLength;            // bytes from scanBytes through the EOI marker
        // Tile bitmap: tile-map comment payload byte 12 (its end, when the
        // payload is shorter), or null when the frame has no tile map.
        unsigned char* tileBits;
        // Bitmap bytes the tile-map comment really holds from tileBits on
        // (0 when tileBits is null). Readers of the bitmap stay below it.
        int tileBitsLength;
    };

    // States of the segment state machine, numbered as the frame format's
    // state table numbers them. "Expect" states wait for a marker, "Read"
    // states pass over a segment's payload.
    enum ParserState : int {
        ExpectSOI = 0,
        ExpectAPP0 = 1,
        ReadAPP0 = 2,
        ExpectFirstComment = 3,
        ReadFirstComment = 4,
        SignatureCommentRead = 5,   // consumes nothing
        ExpectTaggedComment = 6,
        ReadTaggedComment = 7,
        FrameIdentified = 8,        // consumes nothing
        ExpectTablesOrTileMap = 9,
        ReadLumaTable = 10,
        ExpectChromaTable = 11,
        ReadChromaTable = 12,
        ExpectFrameHeaderOrHuffman = 13,
        ReadFrameHeader = 14,
        ReadHuffmanTable = 15,
        ExpectHuffmanOrScanHeader = 16,
        ReadScanHeader = 17,
        PassScan = 18,              // entropy-coded data through EOI
        ReadTileMap = 19,
        ExpectTablesOrScanHeader = 20,
        ExpectAfterEOI = 21,
        ReadTrailer = 22,           // the APP13 after EOI
        NoGoodState = 23,
    };

    // prefetchBytes: the most a frame may take, from the end of the one
    // before it up to the byte that completes it (zorvcBufferLimits).
    zorvcFramewiseZovikDecoder(zorvcStreamSource* source, zorvcZovikDecoderBackEnd* backEnd,
                               zorvcFramewiseZovikScanDecoder* scanDecoder,
                               int prefetchBytes = zorvcBufferLimits::defaultPrefetchBytes);
    ~zorvcFramewiseZovikDecoder() override;

    int decode(int maxBytes) override;

    // Live: a frame is completed as soon as its EOI has been read, instead
    // of when the marker after it arrives. What follows EOI is parsed as
    // before, with the same failures, which then come after the frame.
    void setCompleteAtEOI(bool on) { completeAtEOI = on; }

    // Asked after every completed frame; once it says true, nothing more is
    // read or parsed and decode returns 0.
    void setStopCondition(std::function<bool()> condition) { stopCondition = std::move(condition); }
    bool stopped() const { return stoppedByCondition; }

    // Told, right before a frame goes to the scan decoder, the wall-clock
    // time at which the frame's last byte (its EOI) was read. Set, every
    // read is timed.
    void setFrameTimeListener(std::function<void(const timespec&)> listener)
    {
        frameTimeListener = std::move(listener);
    }

    // True once the stream was rejected, before any frame was complete, at
    // a JPEG table, frame or scan header or an APPn where the camera's APP0
    // or first comment must be: the input is most likely a plain JPEG or
    // Motion JPEG rather than a camera stream.
    bool rejectedAsPlainJpeg() const;

    // True when the bytes read so far end inside a frame, before its EOI:
    // that frame can never be completed. A frame read through its EOI that
    // waits for what follows (without live completion) does not count.
    bool endsInsideFrame() const;

protected:
    void feedBytes(unsigned char* bytes, int count);
    bool awaitMarker(unsigned char* code);
    bool readMarkerPayload();
    bool doScan();

private:
    bool performStep();
    void acceptMarker(unsigned char code);
    void acceptPayload();
    int payloadLength() const;
    void requirePayload(int minimumLength);
    void setResolutionFromFrameHeader();
    void setTileBitsFromTileMap();
    void completeFrame();
    void completeFrameAfterEOI();
    void resetFrameDescriptor();
    bool passMarkerPrefix(int* pending);
    void consume(int count);
    [[noreturn]] void fail(const char* message);

protected:
    int parserState;        // a ParserState; other values are internal failures
    unsigned char* readPos;
    int bytesLeft;
    int markerPending;      // an 0xFF ended the last chunk; the code comes next
    int payloadPhase;       // 0 length expected, 1 high byte held, 2 in payload
    unsigned char lengthHighByte;
    int payloadBytesLeft;
    int scanMarkerPending;  // an 0xFF ended the last chunk inside the scan
    unsigned char* payload; // first payload byte of the segment being read
    UndecodedFrameDescriptor frameDescriptor;
    int reportedWidth;
    int reportedHeight;
    zorvcFramewiseZovikScanDecoder* scanDecoder;  // owned
    unsigned char* prefetchBuffer;                // owned
    int prefetchCapacity;
    int prefetchFill;

private:
    bool completeAtEOI;
    bool anyFrameCompleted;
    // The marker code that sent the machine to NoGoodState, and the state
    // it came from; NoGoodState while nothing was rejected.
    unsigned char rejectedCode;
    int rejectedInState;
    std::function<bool()> stopCondition;
    bool stoppedByCondition;
    std::function<void(const timespec&)> frameTimeListener;
    timespec chunkReadTime;     // when the chunk being parsed was read
    timespec frameEndReadTime;  // when the current frame's EOI was read
};
