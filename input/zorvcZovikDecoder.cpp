// The Zovik decoder's ownership of its back-end.
#include "input/zorvcZovikDecoder.h"

#include "input/zorvcZovikDecoderBackEnd.h"

zorvcZovikDecoder::zorvcZovikDecoder(zorvcStreamSource* source, zorvcZovikDecoderBackEnd* backEnd)
    : zorvcStreamDecoder(source), backEnd(backEnd)
{
}

// Runs after the derived destructor has deleted the scan decoder, which
// only borrows the back-end; the base then deletes the source.
zorvcZovikDecoder::~zorvcZovikDecoder()
{
    delete backEnd;
}
