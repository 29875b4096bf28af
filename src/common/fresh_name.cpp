/*
 * Walks through a series of names until one is made, an error other than EEXIST comes up, or the
 * attempts run out.
 */
#include "common/fresh_name.hpp"

#include <fcntl.h>

#include <cerrno>

namespace cratelens {

FreshName makeUnderFreshName(unsigned attempts, const std::function<std::string(unsigned)>& nameFor,
                             const std::function<int(const std::string&)>& make) {
    FreshName out;
    // Starting at EEXIST lets the loop begin, and makes zero attempts a failure.
    out.errnum = EEXIST;
    for (unsigned n = 0; n < attempts && out.errnum == EEXIST; ++n) {
        out.name = nameFor(n);
        out.errnum = make(out.name);
    }
    return out;
}

FreshName createUnderFreshName(int dirFd, unsigned attempts, const std::function<std::string(unsigned)>& nameFor,
                               int flags, mode_t mode, int* fd) {
    return makeUnderFreshName(attempts, nameFor, [&](const std::string& name) {
        int opened;
        do {
            // O_EXCL makes an existing name fail with EEXIST, which sends the loop on to the next
            // one.
            opened = ::openat(dirFd, name.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) return errno;
        *fd = opened;
        return 0;
    });
}

}  // namespace cratelens
