// Where the multipart pieces go around each JPEG.
#pragma once

// Where the multipart pieces go around each JPEG; chosen once per run.

#include <string>

// A server-push body is built from three pieces, with B the boundary:
//   boundary     "\r\n--B\r\n"
//   part header  "Content-type: image/jpeg\r\n" [Content-Length] [X-Timestamp] "\r\n"
//   closing      "\r\n--B--\r\n"
// A layout says which of them go at each of four places; within a place
// they go in that order. Everything else in the writer is the same for
// every layout.
struct zorvcPartLayout {
    enum Piece : unsigned {
        Boundary = 1u,
        PartHeader = 2u,
        Closing = 4u,
    };

    bool prologue;        // the response's Content-type line comes first
    unsigned atStart;     // pieces right after the prologue
    unsigned beforeJpeg;  // pieces in front of each JPEG
    unsigned afterJpeg;   // pieces right behind each JPEG
    unsigned atEnd;       // pieces when the writer is destroyed
    // The part header carries "Content-Length: N". It can only be written
    // once the whole JPEG is known, so the JPEG is held until its end.
    bool partLength;
    // The part header carries "X-Timestamp: SECONDS.MICROSECONDS", known
    // only once the frame exists, so it goes in front of its JPEG.
    bool timestamp;
    // Each frame, with what follows it, is flushed as soon as it is written.
    bool flushEachFrame;

    // plain: back-to-back JPEGs, nothing of the writer's own.
    // serverPush: boundary and part header in front of each JPEG.
    // live: each JPEG is followed at once by what a browser needs to show it
    //   (the boundary, and the next part's header unless that carries a
    //   length), and flushed; the end closes the part opened last, empty.
    // partLength: Content-Length in every part header; only with serverPush.
    // timestamp: X-Timestamp in every part header; only with serverPush.
    //   Live, the header then waits for its frame as with partLength.
    static zorvcPartLayout choose(bool serverPush, bool live, bool partLength, bool timestamp = false);

    // The pieces as one printf format: the boundary in place (any '%' in it
    // doubled), "%d" where the JPEG's length goes, then "%s" where the
    // frame's time goes when stamped. Empty for no pieces.
    std::string format(unsigned pieces, const char* boundary, bool stamped = false) const;
};
