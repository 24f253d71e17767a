// One finished JPEG as the server shares it: immutable once published.
#pragma once

#include <memory>
#include <vector>

// Every viewer of a camera holds the same frame; the last holder frees it.
using zorvcServeFrame = std::shared_ptr<const std::vector<unsigned char>>;
