// The exception for a standard input without a file descriptor.
#pragma once

#include "common/zorvcException.h"

// Standard input has no file descriptor.
class zorvcIOFailure : public zorvcException {
};
