// An AC lookup table whose entries give up to two coefficients at once.
#include "scan/decode/zorvcCoefficientPairTable.h"

namespace {

using Single = zorvcHuffmanLookupTable;

bool fitsInByte(int value) { return value >= -128 && value <= 127; }

// A coefficient (not end of block) whose code and additional bits lie
// within the lookahead, with a value the pair layout can hold.
bool isTakenWhole(Single::Entry entry)
{
    return Single::hasValueOfNonZeroSymbol(entry) && fitsInByte(Single::value(entry));
}

Single::Entry coefficients(int bits, int run, int secondAfterFirst, int first, int second)
{
    return static_cast<Single::Entry>(bits) | 1u << 7 | static_cast<Single::Entry>(run) << 8 |
           static_cast<Single::Entry>(secondAfterFirst) << 12 | (static_cast<Single::Entry>(second) & 0xFFu) << 16 |
           (static_cast<Single::Entry>(first) & 0xFFu) << 24;
}

}  // namespace

void zorvcCoefficientPairTable::buildFrom(const zorvcHuffmanLookupTable& single)
{
    constexpr unsigned int mask = (1u << lookaheadBits) - 1;
    for (unsigned int bits = 0; bits <= mask; ++bits) {
        const Entry first = single.lookup(bits);
        if (!isTakenWhole(first)) {
            // Its value, if any, would not fit: the decoder takes the
            // additional bits itself, from the code's entry.
            entries[bits] = Single::hasValueOfNonZeroSymbol(first) ? Single::withoutValue(first) : first;
            continue;
        }
        const int firstBits = Single::bitsTaken(first);
        const int firstValue = Single::value(first);
        Entry entry = coefficients(firstBits, Single::run(first), 0, firstValue, firstValue);
        int taken = firstBits;
        // The bits after a coefficient, with zeros shifted in: an entry for
        // them that takes no more than the bits left was decided by those
        // bits alone.
        const Entry second = single.lookup(bits << firstBits & mask);
        const int secondBits = Single::bitsTaken(second);
        // The second lies its run plus one after the first, which must fit
        // in 4 bits: a run of 15 (ZRL and the like) stays on its own.
        if (isTakenWhole(second) && firstBits + secondBits <= lookaheadBits && Single::run(second) + 1 <= 15) {
            taken += secondBits;
            entry = coefficients(taken, Single::run(first), Single::run(second) + 1, firstValue, Single::value(second));
        }
        // End of block after them: its code joins the entry.
        const Entry after = single.lookup(bits << taken & mask);
        if (Single::hasValue(after) && !Single::hasValueOfNonZeroSymbol(after) &&
            taken + Single::bitsTaken(after) <= lookaheadBits)
            entry = (entry & ~Entry{0x3F}) | static_cast<Entry>(taken + Single::bitsTaken(after)) | endOfBlockFlag;
        entries[bits] = entry;
    }
}
