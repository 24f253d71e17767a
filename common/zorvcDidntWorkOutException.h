// The exception for a Huffman decoding tree that cannot be built.
#pragma once

#include "common/zorvcException.h"

// A Huffman decoding tree could not be built.
class zorvcDidntWorkOutException : public zorvcException {
};
