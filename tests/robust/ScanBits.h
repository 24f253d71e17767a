#pragma once

// Hand-coded scans for small fixtures: code words written as strings of
// '0' and '1', packed most significant bit first, padded with 1 bits and
// byte-stuffed as a JPEG scan is.

#include <string>
#include <vector>

namespace kelvarn_robust {

inline std::vector<unsigned char> packScanBits(std::string bits)
{
    while (bits.size() % 8 != 0)
        bits += '1';
    std::vector<unsigned char> out;
    for (size_t i = 0; i < bits.size(); i += 8) {
        unsigned char byte = 0;
        for (size_t j = 0; j < 8; ++j)
            byte = static_cast<unsigned char>(byte << 1 | (bits[i + j] == '1' ? 1 : 0));
        out.push_back(byte);
        if (byte == 0xFF)
            out.push_back(0x00);
    }
    return out;
}

// Code words of the standard tables used by the fixtures.
namespace code {
const std::string yDc0 = "00";            // luminance DC difference 0
const std::string yDcPlus3 = "01111";     // category 2 (011), value +3 (11)
const std::string yDcMinus3 = "01100";    // category 2 (011), value -3 (00)
const std::string yEob = "1010";          // luminance end of block
const std::string yZrl = "11111111001";   // luminance run of sixteen zeros
const std::string cDc0 = "00";            // chrominance DC difference 0
const std::string cEob = "00";            // chrominance end of block
// A tile whose six blocks are all differences 0 and end of block.
const std::string flatTile = yDc0 + yEob + yDc0 + yEob + yDc0 + yEob + yDc0 + yEob + cDc0 + cEob + cDc0 + cEob;
}  // namespace code

}  // namespace kelvarn_robust
