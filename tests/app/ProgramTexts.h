#pragma once

// What the program writes of its own, as the command-line tests expect it,
// and small streams to run it on.

#include <string>

#include "support/StreamBuilder.h"

namespace kelvarn_test {

const std::string usageText =
    "kelvarn: Convert an Zovik stream to MJPEG\n"
    "\n"
    "Usage: kelvarn [options]\n"
    "\n"
    "Options:\n"
    "-b : Use built-in routines instead of acceleration (Note: acceleration \n"
    "     is only available if compiled in. Currently, Intel's \"Integrated \n"
    "     Performance Primitves\" library is supported on Windows and Linux.)\n"
    "-h : This message\n"
    "-s : Insert a MIME separator between JPEG frames (useful within CGI scripts)\n"
    "\n"
    "Examples:\n"
    "cat file1.zvk file2.zvk | kelvarn > file.mjpg\n"
    "curl http://<camera_ip>/control/faststream.jpg?stream=Zovik | kelvarn -s\n"
    "C:\\> type file1.zvk | kelvarn > file.mjpg\n"
    "\n";

const std::string boundaryLine = "\r\n--ZORAVEK_Fast_Serverpush\r\n";
const std::string prologue = "Content-type: multipart/x-mixed-replace;boundary=\"ZORAVEK_Fast_Serverpush\"\r\n";
const std::string partHeader = "\r\n--ZORAVEK_Fast_Serverpush\r\nContent-type: image/jpeg\r\n\r\n";
const std::string epilogue = "\r\n--ZORAVEK_Fast_Serverpush--\r\n";

const std::string converterStatus =
    "zorvc: symbols in Y/DC Huffman table : 12\n"
    "zorvc: symbols in Y/AC Huffman table : 162\n"
    "zorvc: symbols in UV/DC Huffman table : 12\n"
    "zorvc: symbols in UV/AC Huffman table : 162\n";

const std::string inputCutLine = "kelvarn: the input ended inside a frame; that frame was not converted\n";

inline bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One 16x16 picture, one tile, every block DC 0 then end of block:
// four Y blocks "00" "1010", then Cb and Cr "00" "00" -- 32 bits exactly.
inline StreamBuilder& oneTileFrame(StreamBuilder& s)
{
    return s.frameStart().tables().sof0(16, 16).sos().scan({0x28, 0xA2, 0x8A, 0x00}).eoi();
}

inline Bytes frames(int count)
{
    StreamBuilder s;
    for (int i = 0; i < count; ++i)
        oneTileFrame(s);
    return s.bytes;
}

}  // namespace kelvarn_test
