// A stream decoder that reports to a decoder back-end it owns.
#pragma once

#include "input/zorvcStreamDecoder.h"

class zorvcZovikDecoderBackEnd;

// A stream decoder that reports to a decoder back-end it owns.
class zorvcZovikDecoder : public zorvcStreamDecoder {
public:
    zorvcZovikDecoder(zorvcStreamSource* source, zorvcZovikDecoderBackEnd* backEnd);
    ~zorvcZovikDecoder() override;

protected:
    zorvcZovikDecoderBackEnd* backEnd;  // owned
};
