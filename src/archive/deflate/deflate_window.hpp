#pragma once
// A decoder's 32 KiB window, kept deflated while it waits in an index.
#include <span>
#include <vector>

#include "common/error.hpp"

namespace cratelens {

// The window deflated (or kept as it is where deflating does not shrink it).
std::vector<char> packWindow(std::span<const char> window);
// The window back; damage is an error.
Result<std::vector<char>> unpackWindow(std::span<const char> packed);

}  // namespace cratelens
