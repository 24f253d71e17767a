// Thrown out of a camera's pipeline where the filter would end the process.
#pragma once

#include "common/zorvcException.h"

// Thrown by the server's fatal handler and caught by the camera session
// that was feeding the pipeline, which then destroys that pipeline whole.
class zorvcStreamFailure : public zorvcException {
};
