// The multipart pieces around each JPEG, for each layout.
#include "output/zorvcPartLayout.h"

zorvcPartLayout zorvcPartLayout::choose(bool serverPush, bool live, bool partLength, bool timestamp)
{
    const unsigned part = Boundary | PartHeader;
    if (!serverPush)
        return {false, 0, 0, 0, 0, false, false, live};
    if (!live)
        return {true, 0, part, 0, Closing, partLength, timestamp, false};
    if (!partLength && !timestamp) {
        // The next part's header goes out before its JPEG exists, so the
        // end closes an empty part.
        return {true, part, 0, part, Closing, false, false, true};
    }
    // The boundary can go out at once, the length and time only with the
    // JPEG; the end gives the part that boundary opened a header of its
    // own (a length of 0, no time).
    return {true, Boundary, PartHeader, Boundary, PartHeader | Closing, partLength, timestamp, true};
}

std::string zorvcPartLayout::format(unsigned pieces, const char* boundary, bool stamped) const
{
    std::string escaped;
    for (const char* c = boundary; *c != '\0'; ++c)
        escaped += *c == '%' ? "%%" : std::string(1, *c);
    std::string text;
    if (pieces & Boundary)
        text += "\r\n--" + escaped + "\r\n";
    if (pieces & PartHeader) {
        text += "Content-type: image/jpeg\r\n";
        if (partLength)
            text += "Content-Length: %d\r\n";
        if (timestamp && stamped)
            text += "X-Timestamp: %s\r\n";
        text += "\r\n";
    }
    if (pieces & Closing)
        text += "\r\n--" + escaped + "--\r\n";
    return text;
}
