#pragma once
// Making a file (or a link) under a name no one else has: names of a series are
// tried in turn while the one tried exists already.
#include <sys/types.h>

#include <functional>
#include <string>

namespace cratelens {

struct FreshName {
    std::string name;  // the name made; the last one tried on failure
    int errnum = 0;    // 0 once made

    bool ok() const { return errnum == 0; }
};

// Tries make(nameFor(0)), make(nameFor(1)), ... while make gives EEXIST, at
// most `attempts` names; make gives 0 once it made the name, or an errno.
FreshName makeUnderFreshName(unsigned attempts, const std::function<std::string(unsigned)>& nameFor,
                             const std::function<int(const std::string&)>& make);

// A new file, opened O_CREAT | O_EXCL | O_CLOEXEC with flags and mode, under
// the first free name (relative to dirFd, or a path with AT_FDCWD). *fd is the
// descriptor once made.
FreshName createUnderFreshName(int dirFd, unsigned attempts, const std::function<std::string(unsigned)>& nameFor,
                               int flags, mode_t mode, int* fd);

}  // namespace cratelens
