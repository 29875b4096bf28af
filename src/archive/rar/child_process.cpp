#include "archive/rar/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace cratelens {

namespace {

int millisUntil(ChildProcess::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      errTail_(std::move(other.errTail_)) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        killAndReap();
        pid_ = other.pid_;
        other.pid_ = -1;
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        errTail_ = std::move(other.errTail_);
    }
    return *this;
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<int>& fds,
                                         const std::vector<std::string>& env) {
    if (argv.empty()) return Error("spawn: no program given");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", argv[0], errno);
    File readEnd(pipeFds[0], "stdout"), writeEnd(pipeFds[1], "stdout");
    // Larger pipe: fewer wake-ups when the child streams a big entry.
    (void)::fcntl(readEnd.fd(), F_SETPIPE_SZ, 1 << 20);

    int errFds[2];
    if (::pipe2(errFds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", argv[0], errno);
    File errRead(errFds[0], "stderr"), errWrite(errFds[1], "stderr");
    (void)::fcntl(errRead.fd(), F_SETFL, O_NONBLOCK);

    // Private copies above every target descriptor, so no dup2 below meets another.
    const int lowest = 3 + static_cast<int>(fds.size()) + 10;
    std::vector<File> copies;
    for (int fd : fds) {
        int d = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
        if (d < 0) return Error::fromErrno("dup", argv[0], errno);
        copies.emplace_back(d, "archive");
    }

    SpawnSetup s;
    int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, writeEnd.fd(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, errWrite.fd(), 2);
    for (size_t i = 0; rc == 0 && i < copies.size(); ++i)
        rc = posix_spawn_file_actions_adddup2(&s.actions, copies[i].fd(), 3 + static_cast<int>(i));
    // Whatever else this process holds open stays out of the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3 + static_cast<int>(copies.size()));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The service ignores SIGPIPE; the child gets the default actions back.
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return Error::fromErrno("spawn", argv[0], rc);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& set : env)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(set).substr(0, set.find('=') + 1))
                replaced = true;
        if (!replaced) envp.push_back(*e);
    }
    for (const auto& set : env) envp.push_back(const_cast<char*>(set.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), envp.data());
    if (rc != 0) return Error::fromErrno("spawn", argv[0], rc);

    ChildProcess child;
    child.pid_ = pid;
    child.stdout_ = std::move(readEnd);
    child.stderr_ = std::move(errRead);
    return child;
}

Result<size_t> ChildProcess::read(std::span<char> buf, Clock::time_point deadline) {
    if (!stdout_.isOpen()) return size_t{0};
    for (;;) {
        pollfd p[2] = {{stdout_.fd(), POLLIN, 0}, {stderr_.isOpen() ? stderr_.fd() : -1, POLLIN, 0}};
        int n = ::poll(p, 2, millisUntil(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("poll", "child output", errno);
        }
        if (n == 0) return Error("child process gave no output in time");
        if (p[1].revents) drainError();
        if (p[0].revents) return stdout_.read(buf);
    }
}

void ChildProcess::drainError() {
    if (!stderr_.isOpen()) return;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(stderr_.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            (void)stderr_.close();  // the child closed it; what it wrote is kept
            return;
        }
        if (n < 0) return;  // nothing more for now
        errTail_.append(buf, static_cast<size_t>(n));
        // Trimmed in steps, so each byte is moved a bounded number of times.
        if (errTail_.size() > 2 * kErrorTail) errTail_.erase(0, errTail_.size() - kErrorTail);
    }
}

Result<std::string> ChildProcess::readAll(size_t limit, Clock::time_point deadline) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        auto n = read(buf, deadline);
        if (!n) return n.error();
        if (*n == 0) return out;
        if (out.size() + *n > limit) return Error("child process output is too large");
        out.append(buf, *n);
    }
}

Result<int> ChildProcess::wait(Clock::time_point deadline) {
    if (pid_ <= 0) return Error("wait: no child process");
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        drainError();
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            (void)stdout_.close();  // a pipe's read end: nothing to lose
            drainError();
            return status;
        }
        if (r < 0 && errno != EINTR) {
            int e = errno;
            pid_ = -1;
            return Error::fromErrno("wait", "child process", e);
        }
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            (void)stdout_.close();  // a pipe's read end: nothing to lose
            return status;
        }
        // Sleeps, but wakes for standard error so a child writing much of it is not held up.
        if (stderr_.isOpen()) {
            pollfd p{stderr_.fd(), POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::max<long long>(1, pause.count() / 1000)));
        } else {
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

std::string ChildProcess::errorText(size_t limit) const {
    std::string text(errorTail().substr(0, limit));
    for (char& ch : text)
        if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

void ChildProcess::killAndReap() {
    // The pipes go first: a child blocked on writing sees them closed (read
    // ends: closing them loses nothing).
    (void)stdout_.close();
    (void)stderr_.close();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(status);
}

}  // namespace cratelens
