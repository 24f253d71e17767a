// The byte source interface.
#pragma once

// Where the stream decoder gets its bytes from.
class zorvcStreamSource {
public:
    virtual ~zorvcStreamSource() {}

    // Writes at most maxBytes bytes to buffer and returns how many. 0 means
    // that nothing more will come, now or later; the result is never negative.
    // Fewer bytes than asked for may come at any time.
    virtual int fetchBytes(unsigned char* buffer, int maxBytes) = 0;
};
