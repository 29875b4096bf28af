#pragma once
// A helper program run without a shell: argument vector, standard input from
// /dev/null, an optional file handed over as descriptor 3, standard output on a
// pipe, standard error kept in an anonymous file for the error text. The child
// is killed (if still running) and reaped on every way out.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { killAndReap(); }

    // Starts argv[0] (looked up on PATH). `fd3`, when >= 0, becomes the child's
    // descriptor 3; no other descriptor of this process reaches the child. The
    // child gets this process's environment with `env` ("NAME=value") set on top.
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv, int fd3 = -1,
                                      const std::vector<std::string>& env = {});

    // Reads from the child's standard output; 0 at its end. Fails when nothing
    // arrives before `deadline`.
    Result<size_t> read(std::span<char> buf, Clock::time_point deadline);
    // Reads standard output to its end, at most `limit` bytes, by `deadline`.
    Result<std::string> readAll(size_t limit, Clock::time_point deadline);

    // Waits for the child to end, killing it at `deadline`. Gives the wait
    // status (as waitpid reports it); after a kill the status says so.
    Result<int> wait(Clock::time_point deadline);
    // The start of what the child wrote to standard error, trimmed.
    std::string errorText(size_t limit = 2048) const;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Kills the child if it runs and reaps it; closes the pipes.
    void killAndReap();

private:
    pid_t pid_ = -1;
    File stdout_;
    File stderr_;
};

// "exit status 2", "killed by signal 9", as text.
std::string describeWaitStatus(int status);

}  // namespace cratelens
