#pragma once
// Removing a folder and everything in it without ever following a symbolic
// link: links are removed as links, and the walk goes through directory
// descriptors, so a link placed inside cannot lead the removal elsewhere.
#include <string>

#include "common/error.hpp"

namespace cratelens {

// Removes `name` in the folder dirFd: a whole tree when it is a folder. A name
// that is not there is no error.
Status removeTreeAt(int dirFd, const std::string& name);

}  // namespace cratelens
