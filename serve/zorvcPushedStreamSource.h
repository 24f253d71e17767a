// A byte source fed by pushes: the camera transfer hands in what it received.
#pragma once

#include <cstddef>

#include "input/zorvcStreamSource.h"

// The stream decoder pulls what was pushed, then gets 0 and returns; the
// session calls decode again when the next bytes arrive. (Unlike standard
// input, a 0 here only means "nothing now": the decoder keeps no state of
// its own about the end.) The pushed bytes are borrowed, not copied, until
// they have been fetched.
class zorvcPushedStreamSource : public zorvcStreamSource {
public:
    void push(const unsigned char* bytes, size_t count);
    size_t remaining() const { return left; }
    int fetchBytes(unsigned char* buffer, int maxBytes) override;

private:
    const unsigned char* next = nullptr;
    size_t left = 0;
};
