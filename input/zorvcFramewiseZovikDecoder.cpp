// The framewise stream decoder's segment state machine and frame hand-over.
#include "input/zorvcFramewiseZovikDecoder.h"

#include <algorithm>
#include <cstring>

#include "common/zorvc_namespace.h"
#include "input/zorvcStreamSource.h"
#include "input/zorvcZovikDecoderBackEnd.h"
#include "scan/zorvcFramewiseZovikScanDecoder.h"

namespace {

const unsigned char markerSOF0 = 0xC0;
const unsigned char markerDHT = 0xC4;
const unsigned char markerSOI = 0xD8;
const unsigned char markerEOI = 0xD9;
const unsigned char markerSOS = 0xDA;
const unsigned char markerDQT = 0xDB;
const unsigned char markerDRI = 0xDD;
const unsigned char markerAPP0 = 0xE0;
const unsigned char markerAPP13 = 0xED;
const unsigned char markerCOM = 0xFE;
const unsigned char markerPrefix = 0xFF;
const unsigned char stuffedZero = 0x00;

// Picture size until a frame header or an earlier frame says otherwise.
const int defaultWidth = 640;
const int defaultHeight = 480;
const int tileSize = 16;

// Shortest payloads that hold what is read from them.
const int quantizationSegmentLength = 1 + 64;  // precision/id byte, 64 values
const int frameHeaderLength = 5;               // precision, height, width
const int tileMapHeaderLength = 12;            // unread bytes before the bitmap

const char signatureTag[] = "#:J6IMG";
const char frameTag[] = "ZVF";

const char noGoodStateMessage[] = "!!! Zovik decoder failure (no_good_state) !!!";
const char invalidScanTerminationMessage[] = "!!! Zovik decoder failure (invalid scan termination) !!!";
const char prefetchOverflowMessage[] = "!!! Zovik decoder failure (prefetch buffer overflow) !!!";
const char internalFailureMessage[] = "!!! Zovik decoder INTERNAL FAILURE !!!";

int tilesFor(int pixels)
{
    return pixels / tileSize + (pixels % tileSize != 0 ? 1 : 0);
}

// A payload shorter than the tag cannot begin with it; nothing past the
// payload is looked at.
template <int N>
bool beginsWith(const unsigned char* payload, int length, const char (&tag)[N])
{
    const int tagLength = N - 1;
    return length >= tagLength && std::memcmp(payload, tag, tagLength) == 0;
}

}  // namespace

zorvcFramewiseZovikDecoder::zorvcFramewiseZovikDecoder(zorvcStreamSource* source, zorvcZovikDecoderBackEnd* backEnd,
                                                       zorvcFramewiseZovikScanDecoder* scanDecoder, int prefetchBytes)
    : zorvcZovikDecoder(source, backEnd),
      parserState(ExpectSOI),
      readPos(nullptr),
      bytesLeft(0),
      markerPending(0),
      payloadPhase(0),
      lengthHighByte(0),
      payloadBytesLeft(0),
      scanMarkerPending(0),
      payload(nullptr),
      frameDescriptor{defaultWidth, defaultHeight, tilesFor(defaultWidth), tilesFor(defaultHeight), nullptr, 0, nullptr, 0},
      reportedWidth(0),
      reportedHeight(0),
      scanDecoder(scanDecoder),
      prefetchBuffer(new unsigned char[prefetchBytes]),
      prefetchCapacity(prefetchBytes),
      prefetchFill(0),
      completeAtEOI(false),
      anyFrameCompleted(false),
      rejectedCode(0),
      rejectedInState(NoGoodState),
      stoppedByCondition(false),
      chunkReadTime{0, 0},
      frameEndReadTime{0, 0}
{
    if (scanDecoder != nullptr)
        scanDecoder->setBackEnd(backEnd);
}

// The scan decoder goes before the base parts delete the back-end it
// borrows.
zorvcFramewiseZovikDecoder::~zorvcFramewiseZovikDecoder()
{
    delete[] prefetchBuffer;
    delete scanDecoder;
}

int zorvcFramewiseZovikDecoder::decode(int maxBytes)
{
    if (stoppedByCondition)
        return 0;
    int want = std::min(maxBytes, prefetchCapacity - prefetchFill);
    if (want <= 0)
        fail(prefetchOverflowMessage);
    int total = 0;
    for (;;) {
        unsigned char* chunk = prefetchBuffer + prefetchFill;
        const int got = source->fetchBytes(chunk, want);
        if (got <= 0)
            return total;
        if (frameTimeListener)
            clock_gettime(CLOCK_REALTIME, &chunkReadTime);
        prefetchFill += got;
        want -= got;
        feedBytes(chunk, got);
        if (stoppedByCondition)
            return 0;
        total += got;
        if (want <= 0)
            return total;
    }
}

void zorvcFramewiseZovikDecoder::feedBytes(unsigned char* bytes, int count)
{
    if (count <= 0)
        return;
    readPos = bytes;
    bytesLeft = count;
    while (performStep() && bytesLeft > 0 && !stoppedByCondition) {
    }
}

// One step of the segment state machine. False when the chunk ran out
// before the step's unit was complete; the fields then hold its progress.
bool zorvcFramewiseZovikDecoder::performStep()
{
    unsigned char code = 0;
    switch (parserState) {
    case ExpectSOI:
    case ExpectAPP0:
    case ExpectFirstComment:
    case ExpectTaggedComment:
    case ExpectTablesOrTileMap:
    case ExpectChromaTable:
    case ExpectFrameHeaderOrHuffman:
    case ExpectHuffmanOrScanHeader:
    case ExpectTablesOrScanHeader:
    case ExpectAfterEOI:
        if (!awaitMarker(&code))
            return false;
        acceptMarker(code);
        return true;
    case ReadAPP0:
    case ReadFirstComment:
    case ReadTaggedComment:
    case ReadLumaTable:
    case ReadChromaTable:
    case ReadFrameHeader:
    case ReadHuffmanTable:
    case ReadScanHeader:
    case ReadTileMap:
    case ReadTrailer:
        if (!readMarkerPayload())
            return false;
        acceptPayload();
        return true;
    case SignatureCommentRead:  // the tagged comment follows
        parserState = ExpectTaggedComment;
        return true;
    case FrameIdentified:  // tables or the tile map follow
        parserState = ExpectTablesOrTileMap;
        return true;
    case PassScan:
        if (!doScan())
            return false;
        frameDescriptor.scanLength = static_cast<int>(readPos - frameDescriptor.scanBytes);
        frameEndReadTime = chunkReadTime;
        parserState = ExpectAfterEOI;
        if (completeAtEOI)
            completeFrame();
        return true;
    case NoGoodState:
        fail(noGoodStateMessage);
    default:
        fail(internalFailureMessage);
    }
}

// Next state for the marker code found in a marker state.
void zorvcFramewiseZovikDecoder::acceptMarker(unsigned char code)
{
    const int state = parserState;
    switch (state) {
    case ExpectSOI:
        parserState = code == markerSOI ? ExpectAPP0 : NoGoodState;
        break;
    case ExpectAPP0:
        parserState = code == markerAPP0 ? ReadAPP0 : NoGoodState;
        break;
    case ExpectFirstComment:
        parserState = code == markerCOM ? ReadFirstComment : NoGoodState;
        break;
    case ExpectTaggedComment:
        parserState = code == markerCOM ? ReadTaggedComment : NoGoodState;
        break;
    case ExpectTablesOrTileMap:
        if (code == markerDQT) {
            frameDescriptor.tileBits = nullptr;
            frameDescriptor.tileBitsLength = 0;
            parserState = ReadLumaTable;
        } else {
            parserState = code == markerCOM ? ReadTileMap : NoGoodState;
        }
        break;
    case ExpectChromaTable:
        parserState = code == markerDQT ? ReadChromaTable : NoGoodState;
        break;
    case ExpectFrameHeaderOrHuffman:
        parserState = code == markerSOF0 ? ReadFrameHeader : code == markerDHT ? ReadHuffmanTable : NoGoodState;
        break;
    case ExpectHuffmanOrScanHeader:
        parserState = code == markerSOS ? ReadScanHeader : code == markerDHT ? ReadHuffmanTable : NoGoodState;
        break;
    case ExpectTablesOrScanHeader:
        parserState = code == markerDQT ? ReadLumaTable : code == markerSOS ? ReadScanHeader : NoGoodState;
        break;
    case ExpectAfterEOI:
        // Whatever follows EOI completes the frame, except an APP13, which
        // completes it once its payload has been read. A wrong marker fails
        // only after the frame has been handed on.
        if (code == markerAPP13) {
            parserState = ReadTrailer;
        } else {
            parserState = code == markerSOI ? ExpectAPP0 : NoGoodState;
            completeFrameAfterEOI();
        }
        break;
    }
    if (parserState == NoGoodState) {
        rejectedCode = code;
        rejectedInState = state;
    }
}

// What a payload state does once its whole segment lies in the buffer.
void zorvcFramewiseZovikDecoder::acceptPayload()
{
    switch (parserState) {
    case ReadAPP0:
        parserState = ExpectFirstComment;
        break;
    case ReadFirstComment:
        if (beginsWith(payload, payloadLength(), signatureTag))
            parserState = SignatureCommentRead;
        else
            parserState = beginsWith(payload, payloadLength(), frameTag) ? FrameIdentified : NoGoodState;
        break;
    case ReadTaggedComment:
        parserState = beginsWith(payload, payloadLength(), frameTag) ? FrameIdentified : NoGoodState;
        break;
    case ReadLumaTable:
        requirePayload(quantizationSegmentLength);
        scanDecoder->setYQuantizationTable(payload + 1);
        parserState = ExpectChromaTable;
        break;
    case ReadChromaTable:
        requirePayload(quantizationSegmentLength);
        scanDecoder->setUVQuantizationTable(payload + 1);
        parserState = ExpectFrameHeaderOrHuffman;
        break;
    case ReadFrameHeader:
        requirePayload(frameHeaderLength);
        setResolutionFromFrameHeader();
        parserState = ExpectHuffmanOrScanHeader;
        break;
    case ReadHuffmanTable:
        parserState = ExpectHuffmanOrScanHeader;
        break;
    case ReadScanHeader:
        frameDescriptor.scanBytes = readPos;
        parserState = PassScan;
        break;
    case ReadTileMap:
        setTileBitsFromTileMap();
        parserState = ExpectTablesOrScanHeader;
        break;
    case ReadTrailer:
        parserState = ExpectSOI;
        completeFrameAfterEOI();
        break;
    }
}

// Valid right after readMarkerPayload() returned true: the payload then
// lies whole in the buffer and readPos stands right behind it.
int zorvcFramewiseZovikDecoder::payloadLength() const
{
    return static_cast<int>(readPos - payload);
}

// A segment too short for the values read from it makes the stream
// malformed.
void zorvcFramewiseZovikDecoder::requirePayload(int minimumLength)
{
    if (payloadLength() < minimumLength) {
        parserState = NoGoodState;
        fail(noGoodStateMessage);
    }
}

void zorvcFramewiseZovikDecoder::setResolutionFromFrameHeader()
{
    const int height = payload[1] * 256 + payload[2];
    const int width = payload[3] * 256 + payload[4];
    frameDescriptor.width = width != 0 ? width : defaultWidth;
    frameDescriptor.height = height != 0 ? height : defaultHeight;
    frameDescriptor.tilesX = tilesFor(frameDescriptor.width);
    frameDescriptor.tilesY = tilesFor(frameDescriptor.height);
}

// A tile map too short for its header still marks the frame as having a
// bitmap, one of zero bytes, that points no further than the payload's end.
void zorvcFramewiseZovikDecoder::setTileBitsFromTileMap()
{
    const int length = payloadLength();
    frameDescriptor.tileBits = payload + std::min(length, tileMapHeaderLength);
    frameDescriptor.tileBitsLength = std::max(0, length - tileMapHeaderLength);
}

// Without live completion, a frame is complete only once what follows its
// EOI has arrived.
void zorvcFramewiseZovikDecoder::completeFrameAfterEOI()
{
    if (!completeAtEOI)
        completeFrame();
}

void zorvcFramewiseZovikDecoder::completeFrame()
{
    anyFrameCompleted = true;
    if (frameDescriptor.width != reportedWidth || frameDescriptor.height != reportedHeight) {
        backEnd->videoResolutionChanged(frameDescriptor.width, frameDescriptor.height);
        reportedWidth = frameDescriptor.width;
        reportedHeight = frameDescriptor.height;
    }
    if (frameTimeListener)
        frameTimeListener(frameEndReadTime);
    scanDecoder->performScanSweep(&frameDescriptor);
    backEnd->frameComplete();
    if (stopCondition && stopCondition())
        stoppedByCondition = true;

    // The next frame starts at the front of the buffer with what is left of
    // this chunk, so a frame may use the whole buffer.
    std::memmove(prefetchBuffer, readPos, static_cast<size_t>(bytesLeft));
    prefetchFill = bytesLeft;
    readPos = prefetchBuffer;
    resetFrameDescriptor();
}

// A frame without a frame header keeps the last reported size.
void zorvcFramewiseZovikDecoder::resetFrameDescriptor()
{
    frameDescriptor.width = reportedWidth > 0 ? reportedWidth : defaultWidth;
    frameDescriptor.height = reportedHeight > 0 ? reportedHeight : defaultHeight;
    frameDescriptor.tilesX = tilesFor(frameDescriptor.width);
    frameDescriptor.tilesY = tilesFor(frameDescriptor.height);
    frameDescriptor.scanBytes = nullptr;
    frameDescriptor.scanLength = 0;
    frameDescriptor.tileBits = nullptr;
    frameDescriptor.tileBitsLength = 0;
}

bool zorvcFramewiseZovikDecoder::rejectedAsPlainJpeg() const
{
    if (anyFrameCompleted || (rejectedInState != ExpectAPP0 && rejectedInState != ExpectFirstComment))
        return false;
    const unsigned char code = rejectedCode;
    // T.81 Table B.1: 0xC0-0xCF are the frame headers SOF0-SOF15 with DHT
    // and DAC among them, 0xE0-0xEF the APPn segments.
    const bool frameHeaderOrTable = code >= markerSOF0 && code <= 0xCF;
    const bool application = code >= markerAPP0 && code <= 0xEF;
    return frameHeaderOrTable || application || code == markerDQT || code == markerSOS || code == markerDRI;
}

bool zorvcFramewiseZovikDecoder::endsInsideFrame() const
{
    return !stoppedByCondition && parserState != ExpectSOI && parserState != ExpectAfterEOI && parserState != ReadTrailer &&
           parserState != NoGoodState;
}

bool zorvcFramewiseZovikDecoder::awaitMarker(unsigned char* code)
{
    if (!markerPending) {
        if (!passMarkerPrefix(&markerPending))
            return false;
    } else if (bytesLeft == 0) {
        return false;
    }
    // The byte after an 0xFF is the code, whatever it is: fill bytes are
    // not skipped.
    *code = *readPos;
    consume(1);
    markerPending = 0;
    return true;
}

bool zorvcFramewiseZovikDecoder::readMarkerPayload()
{
    if (payloadPhase == 0) {
        if (bytesLeft == 0)
            return false;
        lengthHighByte = *readPos;
        consume(1);
        payloadPhase = 1;
    }
    if (payloadPhase == 1) {
        if (bytesLeft == 0)
            return false;
        const int length = lengthHighByte * 256 + *readPos;
        consume(1);
        // A length below 2 does not even cover the length field; it is
        // taken as an empty payload so that parsing never moves backwards.
        payloadBytesLeft = std::max(0, length - 2);
        payload = readPos;
        payloadPhase = 2;
    }
    // Even an empty payload completes only with a byte behind it.
    if (bytesLeft == 0)
        return false;
    if (bytesLeft < payloadBytesLeft) {
        payloadBytesLeft -= bytesLeft;
        consume(bytesLeft);
        return false;
    }
    consume(payloadBytesLeft);
    payloadBytesLeft = 0;
    lengthHighByte = 0;
    payloadPhase = 0;
    return true;
}

// Passes over entropy-coded data through EOI. Only 0xFF matters in there:
// it must be a stuffed 0x00 or the EOI code.
bool zorvcFramewiseZovikDecoder::doScan()
{
    if (scanMarkerPending) {
        if (bytesLeft == 0)
            return false;
        const unsigned char code = *readPos;
        consume(1);
        scanMarkerPending = 0;
        if (code == markerEOI)
            return true;
        if (code != stuffedZero)
            fail(invalidScanTerminationMessage);
    }
    while (bytesLeft > 0) {
        if (!passMarkerPrefix(&scanMarkerPending))
            return false;
        const unsigned char code = *readPos;
        consume(1);
        if (code == markerEOI)
            return true;
        if (code != stuffedZero)
            fail(invalidScanTerminationMessage);
    }
    return false;
}

// Consumes bytes up to and including the next 0xFF. True when a byte follows
// it in the chunk; false when the chunk ran out first (nothing pending) or
// ended with that 0xFF, which sets *pending so the next chunk resumes there.
bool zorvcFramewiseZovikDecoder::passMarkerPrefix(int* pending)
{
    const void* prefix = std::memchr(readPos, markerPrefix, static_cast<size_t>(bytesLeft));
    if (prefix == nullptr) {
        consume(bytesLeft);
        return false;
    }
    consume(static_cast<int>(static_cast<const unsigned char*>(prefix) - readPos) + 1);
    if (bytesLeft == 0) {
        *pending = 1;
        return false;
    }
    return true;
}

void zorvcFramewiseZovikDecoder::consume(int count)
{
    readPos += count;
    bytesLeft -= count;
}

void zorvcFramewiseZovikDecoder::fail(const char* message)
{
    zorvc::sendStatusMsg(message, this);
    zorvc::fatalExit(zorvc::fatalExitStatus);
}
