#pragma once

#include "common/zorvcException.h"

// A Huffman decoding tree could not be built.
class zorvcDidntWorkOutException : public zorvcException {
};
