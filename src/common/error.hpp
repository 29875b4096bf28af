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
    // The standard "file already exists" path error of an extraction.
    static Error exists(std::string op, std::string path);
    // An encrypted archive or entry that was asked for without a password, or
    // with one that does not open it. The message says nothing of the content.
    static Error passwordRequired(std::string message);
    static Error wrongPassword(std::string message);
    // An encrypted archive of a kind whose passwords are not taken.
    static Error passwordUnsupported(std::string message);

    const std::string& message() const { return message_; }
    int errnum() const { return errnum_; }
    const std::string& op() const { return op_; }
    const std::string& path() const { return path_; }

    bool isNotFound() const { return errnum_ == ENOENT; }
    // A path error (op and path set) whose cause is EEXIST.
    bool isExistsPathError() const { return errnum_ == EEXIST && !op_.empty(); }
    bool isPasswordRequired() const { return password_ == PasswordProblem::Required; }
    bool isWrongPassword() const { return password_ == PasswordProblem::Wrong; }
    bool isPasswordUnsupported() const { return password_ == PasswordProblem::Unsupported; }
    // This error, reworded by a caller, still tells what `cause` told of a password.
    Error&& keepPasswordProblemOf(const Error& cause) && {
        password_ = cause.password_;
        return std::move(*this);
    }

private:
    std::string message_;
    int errnum_ = 0;
    std::string op_;
    std::string path_;
    enum class PasswordProblem : unsigned char { None, Required, Wrong, Unsupported } password_ = PasswordProblem::None;
};

// The outcome of an operation that gives back no value: Ok, or an Error.
// Its truth means "failed", so that `if (auto err = step()) return err;` hands a
// failure on; ok() says the same the other way round. (Result below is true on
// success: the two read differently, and ok() is the spelling both share.)
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(std::nullopt_t) {}
    Status(Error error) : error_(std::move(error)) {}
    Status(std::optional<Error> error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return error_.has_value(); }
    const Error& operator*() const& { return *error_; }
    Error& operator*() & { return *error_; }
    Error&& operator*() && { return *std::move(error_); }
    const Error* operator->() const { return &*error_; }
    Error* operator->() { return &*error_; }

private:
    std::optional<Error> error_;
};
inline constexpr std::nullopt_t Ok = std::nullopt;

// A value or an error.
template <class T>
class [[nodiscard]] Result {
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
