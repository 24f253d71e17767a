// A decoder that pulls bytes from a source it owns.
#pragma once

class zorvcStreamSource;

// A decoder that pulls bytes from a source it owns.
class zorvcStreamDecoder {
public:
    explicit zorvcStreamDecoder(zorvcStreamSource* source);
    virtual ~zorvcStreamDecoder();

    // Reads and processes up to maxBytes bytes; returns how many were read.
    // 0 means the source delivered nothing and the caller stops.
    virtual int decode(int maxBytes) = 0;

protected:
    zorvcStreamSource* source;  // owned
};
