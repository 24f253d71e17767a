#include "output/zorvcPartLayout.h"

zorvcPartLayout zorvcPartLayout::choose(bool serverPush, bool live, bool partLength)
{
    const unsigned part = Boundary | PartHeader;
    if (!serverPush)
        return {false, 0, 0, 0, 0, false, live};
    if (!live)
        return {true, 0, part, 0, Closing, partLength, false};
    if (!partLength) {
        // The next part's header goes out before its JPEG exists, so the
        // end closes an empty part.
        return {true, part, 0, part, Closing, false, true};
    }
    // The boundary can go out at once, the length only with the JPEG; the
    // end gives the part that boundary opened a length of 0.
    return {true, Boundary, PartHeader, Boundary, PartHeader | Closing, true, true};
}

std::string zorvcPartLayout::format(unsigned pieces, const char* boundary) const
{
    std::string escaped;
    for (const char* c = boundary; *c != '\0'; ++c)
        escaped += *c == '%' ? "%%" : std::string(1, *c);
    std::string text;
    if (pieces & Boundary)
        text += "\r\n--" + escaped + "\r\n";
    if (pieces & PartHeader)
        text += partLength ? "Content-type: image/jpeg\r\nContent-Length: %d\r\n\r\n" : "Content-type: image/jpeg\r\n\r\n";
    if (pieces & Closing)
        text += "\r\n--" + escaped + "--\r\n";
    return text;
}
