// The fast reader's unstuffed copy of the scan data, against a bit-serial
// walk over the stuffed bytes written here: which bytes the copy holds,
// how far its bits are safe, and where each of its bits lies in the scan.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scan/decode/zorvcScanWindow.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Window = zorvcScanWindow;

// What the bit-serial reader sees of stuffed scan data: the position of
// every bit it can read before it stops, and the data bits in that order.
// It stops before finishing an 0xFF that is the last byte or is not
// followed by 0x00 (that 0xFF's own bits are still read), and at the end.
struct SerialView {
    std::vector<std::size_t> byteOfBit;  // offset in the stuffed data
    std::vector<int> bitInByte;
    std::vector<int> value;
    std::size_t safeBits = 0;  // bits read before the first 0xFF it must not finish
};

SerialView serialView(const Bytes& scan)
{
    SerialView view;
    bool stopped = false;
    for (std::size_t at = 0; at < scan.size();) {
        const bool badFF = scan[at] == 0xFF && (at + 1 >= scan.size() || scan[at + 1] != 0x00);
        if (badFF && !stopped) {
            view.safeBits = view.value.size();
            stopped = true;
        }
        for (int bit = 0; bit < 8; ++bit) {
            view.byteOfBit.push_back(at);
            view.bitInByte.push_back(bit);
            view.value.push_back((scan[at] >> (7 - bit)) & 1);
        }
        if (badFF)
            break;
        at += scan[at] == 0xFF ? 2 : 1;
    }
    if (!stopped)
        view.safeBits = view.value.size();
    return view;
}

int copyBit(const Window& window, std::int64_t bit)
{
    return (window.bytes()[bit >> 3] >> (7 - (bit & 7))) & 1;
}

// Loads the scan stretch by stretch as the reader does (each from where the
// last one ends) and checks every bit of each against the serial view; with
// no stretch limit, the first stretch is the whole scan, and is what the
// assembler takes.
void expectWindowMatches(Bytes scan, const std::string& what, std::size_t stretchLimit = SIZE_MAX)
{
    SCOPED_TRACE(what);
    const SerialView view = serialView(scan);
    auto window = std::make_unique<Window>(stretchLimit);
    window->begin(scan.data(), static_cast<int>(scan.size()));
    if (stretchLimit == SIZE_MAX) {
        ASSERT_TRUE(window->isLast()) << "one stretch";
        ASSERT_NE(nullptr, window->wholeCopy());
        EXPECT_EQ(window->bytes(), window->wholeCopy()->data());
        EXPECT_GE(window->wholeCopy()->size(), view.value.size() / 8 + Window::padding);
    }
    std::int64_t done = 0;  // serial bits covered by the stretches before
    for (int stretch = 0;; ++stretch) {
        SCOPED_TRACE("stretch " + std::to_string(stretch));
        const std::int64_t safe = window->safeBits();
        ASSERT_LE(done + safe, static_cast<std::int64_t>(view.safeBits));
        for (std::int64_t bit = 0; bit < safe; ++bit) {
            const std::size_t serial = static_cast<std::size_t>(done + bit);
            ASSERT_EQ(view.value[serial], copyBit(*window, bit)) << "bit " << serial;
            const Window::Position at = window->positionOf(bit);
            ASSERT_EQ(view.byteOfBit[serial], static_cast<std::size_t>(at.byte - scan.data())) << "bit " << serial;
            ASSERT_EQ(view.bitInByte[serial], at.bit) << "bit " << serial;
            ASSERT_EQ(done + bit, window->unstuffedBitOf(bit));
        }
        if (window->isLast()) {
            ASSERT_EQ(static_cast<std::int64_t>(view.safeBits), done + safe) << "the last stretch ends where the reader must stop";
            // The bits of an 0xFF the reader must not finish are copied too.
            for (std::size_t serial = view.safeBits; serial < view.value.size(); ++serial)
                ASSERT_EQ(view.value[serial], copyBit(*window, static_cast<std::int64_t>(serial) - done));
            // The padding after the copy is zero.
            const std::int64_t copiedBytes = static_cast<std::int64_t>(view.value.size() / 8) - done / 8;
            for (std::size_t n = 0; n < Window::padding; ++n)
                ASSERT_EQ(0, window->bytes()[copiedBytes + static_cast<std::int64_t>(n)]) << "padding byte " << n;
            return;
        }
        ASSERT_EQ(stretch == 0, window->wholeCopy() != nullptr) << "only the first stretch is the scan from its start";
        ASSERT_EQ(8 * static_cast<std::int64_t>(Window::minimumStretch), safe) << "only the last stretch is short";
        // The next stretch from a byte boundary inside this one, as the
        // reader's block-start check reloads.
        const std::int64_t from = safe - 8 * 200;
        const Window::Position at = window->positionOf(from);
        window->load(at.byte, window->unstuffedBitOf(from) >> 3);
        done += from;
    }
}

TEST(ScanWindow, CopiesAndMapsBackEveryBit)
{
    struct Case {
        const char* what;
        Bytes scan;
    };
    const Case cases[] = {
        {"plain bytes", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33}},
        {"one byte", {0x5A}},
        {"stuffed 0xFF first", {0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}},
        {"stuffed 0xFF bytes in a row", {0x01, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
        {"stuffed 0xFF at the end", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0x00}},
        {"0xFF as the last byte", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF}},
        {"a lone 0xFF", {0xFF}},
        {"a marker", {0x01, 0x02, 0xFF, 0x00, 0x03, 0xFF, 0xD0, 0x04, 0x05}},
        {"a marker first", {0xFF, 0xD9}},
        {"0xFF 0xFF", {0x01, 0x02, 0x03, 0xFF, 0xFF, 0x00, 0x04}},
    };
    for (const Case& c : cases)
        expectWindowMatches(c.scan, c.what);
    // Every offset of a stuffed 0xFF and of a marker within the first
    // bytes, and near the 8-byte steps of the copy.
    for (std::size_t at = 0; at < 24; ++at) {
        Bytes scan(24);
        for (std::size_t n = 0; n < scan.size(); ++n)
            scan[n] = static_cast<unsigned char>(0x31 + n);
        Bytes stuffed = scan;
        stuffed.insert(stuffed.begin() + static_cast<long>(at), {0xFF, 0x00});
        expectWindowMatches(stuffed, "stuffed 0xFF at " + std::to_string(at));
        Bytes marked = scan;
        marked.insert(marked.begin() + static_cast<long>(at), {0xFF, 0xD0});
        expectWindowMatches(marked, "marker at " + std::to_string(at));
    }
}

// Data longer than the shortest stretch, with 0xFF bytes (stuffed, and at
// the end a marker) at random places and around the stretch's end: as one
// copy, and as stretches of the shortest length one after another.
TEST(ScanWindow, StretchesFollowOneAnotherOverLongData)
{
    std::mt19937 rng(31);
    for (int run = 0; run < 6; ++run) {
        Bytes scan;
        const std::size_t length = 3 * Window::minimumStretch + 1000 * static_cast<std::size_t>(run);
        std::uniform_int_distribution<int> byte(0, 255);
        while (scan.size() < length) {
            const unsigned char b = static_cast<unsigned char>(byte(rng));
            scan.push_back(b);
            if (b == 0xFF)
                scan.push_back(0x00);
        }
        // A run of stuffed 0xFF bytes where the first stretch ends.
        const std::size_t around = Window::minimumStretch - 8 + static_cast<std::size_t>(run);
        for (int n = 0; n < 6; ++n)
            scan.insert(scan.begin() + static_cast<long>(around), {0xFF, 0x00});
        if (run % 2 == 1)
            scan.insert(scan.end() - 100, {0xFF, 0xD9});
        expectWindowMatches(scan, "run " + std::to_string(run));
        expectWindowMatches(scan, "run " + std::to_string(run) + " in stretches", Window::minimumStretch);
    }
}

// A position the bit-serial reader reached from a bit of the stretch comes
// back as the bit it stands on, past stuffed bytes; beyond the copy it is
// reported so, with its offset in the data without stuffed bytes.
TEST(ScanWindow, PositionsFromTheReaderComeBackAsBits)
{
    Bytes scan = {0x01, 0xFF, 0x00, 0x02, 0xFF, 0x00, 0xFF, 0x00, 0x03, 0x04};
    auto window = std::make_unique<Window>();
    window->begin(scan.data(), static_cast<int>(scan.size()));
    const SerialView view = serialView(scan);
    for (std::size_t from = 0; from < view.value.size(); ++from) {
        for (std::size_t to = from; to <= view.value.size(); ++to) {
            const Window::Position at =
                to < view.value.size()
                    ? Window::Position{scan.data() + view.byteOfBit[to], view.bitInByte[to]}
                    : Window::Position{scan.data() + scan.size(), 0};
            std::int64_t offset = -1;
            ASSERT_EQ(static_cast<std::int64_t>(to), window->bitAt(static_cast<std::int64_t>(from), at, offset))
                << from << " to " << to;
            EXPECT_EQ(static_cast<std::int64_t>(to / 8), offset);
        }
    }
    // Past the first stretch of long data, in stretches of the shortest length.
    Bytes longScan(Window::minimumStretch + 50, 0x11);
    window = std::make_unique<Window>(Window::minimumStretch);
    window->begin(longScan.data(), static_cast<int>(longScan.size()));
    ASSERT_FALSE(window->isLast());
    std::int64_t offset = -1;
    const Window::Position beyond{longScan.data() + Window::minimumStretch + 3, 2};
    EXPECT_EQ(-1, window->bitAt(8 * static_cast<std::int64_t>(Window::minimumStretch) - 5, beyond, offset));
    EXPECT_EQ(static_cast<std::int64_t>(Window::minimumStretch) + 3, offset);
}

// However long the data, the copy holds what the reader can reach and no
// more than a quarter beyond, and is still the scan from its first byte.
TEST(ScanWindow, CopiesNoFurtherThanTheReaderCanReach)
{
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes scan;
    while (scan.size() < 20 * Window::minimumStretch) {
        scan.push_back(static_cast<unsigned char>(byte(rng)));
        if (scan.back() == 0xFF)
            scan.push_back(0x00);
    }
    const SerialView view = serialView(scan);
    auto window = std::make_unique<Window>();
    const std::size_t reach = 2 * Window::minimumStretch + 100;
    window->begin(scan.data(), static_cast<int>(scan.size()), reach);
    EXPECT_FALSE(window->isLast());
    ASSERT_NE(nullptr, window->wholeCopy());
    EXPECT_LE(window->wholeCopy()->size(), reach + reach / 4 + Window::padding);
    const std::int64_t safe = window->safeBits();
    ASSERT_GE(safe, 8 * static_cast<std::int64_t>(reach));
    for (std::int64_t bit = 0; bit < safe; ++bit) {
        const std::size_t serial = static_cast<std::size_t>(bit);
        ASSERT_EQ(view.value[serial], copyBit(*window, bit)) << "bit " << bit;
        const Window::Position at = window->positionOf(bit);
        ASSERT_EQ(view.byteOfBit[serial], static_cast<std::size_t>(at.byte - scan.data())) << "bit " << bit;
    }
}

// The assembler may take the whole copy's array as its image and leave
// another in its place, of any size: the next scan is copied as well.
TEST(ScanWindow, TakesUpAnyArrayLeftInPlaceOfItsCopy)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    auto window = std::make_unique<Window>();
    const std::size_t lengths[] = {40000, 10, 90000, 3000};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        Bytes scan;
        while (scan.size() < length) {
            scan.push_back(static_cast<unsigned char>(byte(rng)));
            if (scan.back() == 0xFF)
                scan.push_back(0x00);
        }
        window->begin(scan.data(), static_cast<int>(scan.size()));
        const SerialView view = serialView(scan);
        ASSERT_EQ(static_cast<std::int64_t>(view.safeBits), window->safeBits());
        for (std::size_t bit = 0; bit < view.safeBits; ++bit)
            ASSERT_EQ(view.value[bit], copyBit(*window, static_cast<std::int64_t>(bit))) << "bit " << bit;
        const Window::Position end = window->positionOf(static_cast<std::int64_t>(view.safeBits));
        EXPECT_EQ(scan.data() + scan.size(), end.byte);
        zorvcUnfilledBytes* copy = window->wholeCopy();
        ASSERT_NE(nullptr, copy);
        zorvcUnfilledBytes taken;
        taken.resize(length % 7);
        copy->swap(taken);
    }
}

}  // namespace
