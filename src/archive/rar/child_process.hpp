#pragma once
// A helper program run without a shell: argument vector, standard input from
// /dev/null, optional files handed over as descriptors 3, 4, ... (passed to the
// child over a socket one at a time, so that a long list of files is never held
// open here all at once), standard
// output on a pipe, standard error on a second pipe of which only the last
// 64 KiB are kept for the error text (it is drained whenever the output is
// read or the child is waited for). The child runs in a process group of its
// own; it is killed with its group (if still running) and reaped on every way out.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

// Files for a child: `count` of them, the i-th given by `open(i)` just before
// the child takes it over, and closed here as soon as it has.
struct HandedFiles {
    size_t count = 0;
    std::function<Result<File>(size_t)> open;
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { killAndReap(); }

    // Starts argv[0] (looked up on PATH). `fds[i]` becomes the child's
    // descriptor 3 + i; no other descriptor of this process reaches the child.
    // The child gets this process's environment with `env` ("NAME=value") set on top.
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv, const std::vector<int>& fds,
                                      const std::vector<std::string>& env = {});
    // The same with at most one file, as descriptor 3 (none when `fd3` < 0).
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv, int fd3 = -1,
                                      const std::vector<std::string>& env = {}) {
        return spawn(argv, fd3 >= 0 ? std::vector<int>{fd3} : std::vector<int>{}, env);
    }

    // The same with files opened only as they are handed over: this process
    // holds at most one of them at any time.
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv, const HandedFiles& files);

    // The same with standard output going straight to `out` (an open file,
    // written from its current offset) rather than to a pipe.
    static Result<ChildProcess> spawnWritingTo(const std::vector<std::string>& argv, const HandedFiles& files,
                                               const File& out);

    // How much of the end of the standard error is kept.
    static constexpr size_t kErrorTail = 64 * 1024;

    // Reads from the child's standard output; 0 at its end. Fails when nothing
    // arrives before `deadline`.
    Result<size_t> read(std::span<char> buf, Clock::time_point deadline);
    // Reads standard output to its end, at most `limit` bytes, by `deadline`.
    Result<std::string> readAll(size_t limit, Clock::time_point deadline);

    // Waits for the child to end, killing it at `deadline`. Gives the wait
    // status (as waitpid reports it); after a kill the status says so. Once
    // the child has been waited for, gives the same status again.
    Result<int> wait(Clock::time_point deadline);
    // Waits at most `within` for the child to end (it wakes as soon as the
    // child closes its standard error, as it does at exit): its wait status
    // once it has ended, nothing while it runs.
    Result<std::optional<int>> waitFor(std::chrono::milliseconds within);
    // The start of what is kept of the child's standard error, trimmed.
    std::string errorText(size_t limit = 2048) const;
    // The last kErrorTail bytes (or fewer) of what the child wrote to standard error.
    std::string_view errorTail() const {
        std::string_view t(errTail_);
        return t.size() > kErrorTail ? t.substr(t.size() - kErrorTail) : t;
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Kills the child if it runs and reaps it; closes the pipes.
    void killAndReap();

private:
    static Result<ChildProcess> start(const std::vector<std::string>& argv, const HandedFiles& files,
                                      const std::vector<std::string>& env, const File* out);
    // Reads whatever standard error holds now, without blocking.
    void drainError();
    // Kills the child and every process of its group.
    void killGroup();
    // The child ended with `status`: it is no longer running, and the status is kept.
    int reaped(int status);
    // Reaps the child if it has ended: its wait status then, nothing while it runs.
    Result<std::optional<int>> reapIfEnded();
    // Waits `length` (at least 1 ms while standard error is open), draining
    // standard error as it comes.
    void pause(std::chrono::microseconds length);

    pid_t pid_ = -1;
    std::optional<int> status_;
    File stdout_;
    File stderr_;
    std::string errTail_;
};

// "exit status 2", "killed by signal 9", as text.
std::string describeWaitStatus(int status);

}  // namespace cratelens
