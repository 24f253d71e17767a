#include "output/zorvcPartLayout.h"

zorvcPartLayout zorvcPartLayout::choose(bool serverPush, bool live, bool partLength)
{
    const unsigned framedPart = Delimiter | PartHeader;
    if (!serverPush)
        return {false, 0, 0, 0, 0, false, live};
    if (!live)
        return {true, 0, framedPart, 0, Delimiter | CloseMark, partLength, false};
    if (!partLength) {
        // The next part's header is written before its JPEG exists, so the
        // end closes an empty part.
        return {true, framedPart, 0, framedPart, Delimiter | CloseMark, false, true};
    }
    // The delimiter alone can go out right away; the length cannot. The
    // delimiter already written then turns into the closing one.
    return {true, Delimiter, PartHeader, Delimiter, CloseMark, true, true};
}

std::string zorvcPartLayout::format(unsigned pieces, const char* boundary) const
{
    std::string text;
    if (pieces & Delimiter) {
        text += "\r\n--";
        for (const char* c = boundary; *c != '\0'; ++c)
            text += *c == '%' ? "%%" : std::string(1, *c);
    }
    if (pieces & PartHeader)
        text += partLength ? "\r\nContent-type: image/jpeg\r\nContent-Length: %d\r\n\r\n" : "\r\nContent-type: image/jpeg\r\n\r\n";
    if (pieces & CloseMark)
        text += "--\r\n";
    return text;
}
