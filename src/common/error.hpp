#pragma once
// Errors are values: a message, and where the failure came from the system, the
// operation, the path and the errno. "Not found" and "already exists" are told by
// the errno, never by the text.
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace cratelens {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A failed system call on a path: "op path: reason", like "open content/a.zip: No such file or directory".
    static Error fromErrno(std::string op, std::string path, int errnum);
    // A system error without a path: the bare reason, errno kept.
    static Error bareErrno(int errnum);
    // The standard "file already exists" path error of an extraction.
    static Error exists(std::string op, std::string path);

    const std::string& message() const { return message_; }
    int errnum() const { return errnum_; }
    const std::string& op() const { return op_; }
    const std::string& path() const { return path_; }

    bool isNotFound() const { return errnum_ == ENOENT; }
    // A path error (op and path set) whose cause is EEXIST.
    bool isExistsPathError() const { return errnum_ == EEXIST && !op_.empty(); }

private:
    std::string message_;
    int errnum_ = 0;
    std::string op_;
    std::string path_;
};

// Absent on success.
using Status = std::optional<Error>;
inline constexpr std::nullopt_t Ok = std::nullopt;

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }
    Error takeError() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

std::string errnoText(int errnum);

}  // namespace cratelens
