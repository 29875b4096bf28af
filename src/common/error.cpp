/*
 * Builds path errors, which carry an errno, an operation and a path beside the text, and password
 * errors, which carry a PasswordProblem and leave the errno at 0, so that callers can tell them
 * apart without reading the message.
 */
#include "common/error.hpp"

#include <cstring>

namespace cratelens {

std::string errnoText(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be buf.
    return ::strerror_r(errnum, buf, sizeof buf);
}

Error Error::fromErrno(std::string op, std::string path, int errnum) {
    // The message is built first, while op and path still hold their text; the moves below give it
    // away.
    Error e(op + " " + path + ": " + errnoText(errnum));
    e.errnum_ = errnum;
    e.op_ = std::move(op);
    e.path_ = std::move(path);
    return e;
}

Error Error::exists(std::string op, std::string path) {
    Error e(op + " " + path + ": file already exists");
    e.errnum_ = EEXIST;
    e.op_ = std::move(op);
    e.path_ = std::move(path);
    return e;
}

Error Error::passwordRequired(std::string message) {
    Error e(std::move(message));
    e.password_ = PasswordProblem::Required;
    return e;
}

Error Error::passwordUnsupported(std::string message) {
    Error e(std::move(message));
    e.password_ = PasswordProblem::Unsupported;
    return e;
}

Error Error::wrongPassword(std::string message) {
    Error e(std::move(message));
    e.password_ = PasswordProblem::Wrong;
    return e;
}

}  // namespace cratelens
