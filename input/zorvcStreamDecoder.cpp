// The stream decoder's ownership of its source.
#include "input/zorvcStreamDecoder.h"

#include "input/zorvcStreamSource.h"

zorvcStreamDecoder::zorvcStreamDecoder(zorvcStreamSource* source)
    : source(source)
{
}

zorvcStreamDecoder::~zorvcStreamDecoder()
{
    // Derived destructors have already finished here.
    delete source;
}
