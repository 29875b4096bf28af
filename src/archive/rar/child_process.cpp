#include "archive/rar/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace cratelens {

namespace {

int millisUntil(ChildProcess::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// A program name looked up on PATH as execvp would, before the fork (the child
// may only make async-signal-safe calls).
std::optional<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

struct ChildSetup {
    int out, err, status;
    int handed;      // the socket the handed files come through (-1 when none)
    int handedPeer;  // the parent's end of it, closed here so that the parent alone can end it
    size_t handedCount;
    pid_t parent;
};

// One descriptor over a Unix socket, as the single message's control data.
Status sendDescriptor(int socket, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    while (::sendmsg(socket, &msg, MSG_NOSIGNAL) < 0)
        if (errno != EINTR) return Error::fromErrno("sendmsg", "child process", errno);
    return Ok;
}

// In the child: the next descriptor from the socket, or -1 with errno set
// (ECANCELED when the parent stopped sending).
int receiveDescriptor(int socket) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(socket, &msg, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (n == 0 || (msg.msg_flags & MSG_CTRUNC) || !c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof(int))) {
        errno = ECANCELED;
        return -1;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

[[noreturn]] void failChild(int statusFd, int e) {
    (void)!::write(statusFd, &e, sizeof e);
    ::_exit(127);
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void runChild(const ChildSetup& s, const char* program, char* const* argv, char* const* envp) {
    auto fail = [&](int e) { failChild(s.status, e); };
    // The child dies with the service, even when the service is killed. The
    // signal is sent when the thread that forked ends, not the process: this
    // is a handler thread, which serves one request at a time and ends only
    // between requests, and the request ends its child (ChildProcess kills
    // and reaps it on every way out) before that, so no child in use is hit.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The service may have died before the death signal was asked for.
    if (::getppid() != s.parent) ::_exit(127);
    // A group of its own, so that a kill reaches whatever the program starts
    // too: a process left behind could go on writing into a file handed over.
    if (::setpgid(0, 0) != 0) fail(errno);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) fail(errno);
    if (::dup2(devNull, 0) < 0 || ::dup2(s.out, 1) < 0 || ::dup2(s.err, 2) < 0) fail(errno);
    // The socket lies above every target descriptor, so no dup2 here meets it.
    // Each file arrives under the lowest free number and is moved to its place.
    if (s.handedPeer >= 0 && ::close(s.handedPeer) != 0) fail(errno);
    for (size_t i = 0; i < s.handedCount; ++i) {
        const int target = 3 + static_cast<int>(i);
        const int fd = receiveDescriptor(s.handed);
        if (fd < 0) fail(errno);
        if (fd != target && (::dup2(fd, target) < 0 || ::close(fd) != 0)) fail(errno);
    }
    // Whatever else this process holds open stays out of the child; the
    // exec-status pipe (above the handed files) closes at exec.
    const auto firstOther = 3 + static_cast<unsigned>(s.handedCount);
    const auto status = static_cast<unsigned>(s.status);
    if (::close_range(firstOther, status - 1, 0) != 0 || ::close_range(status + 1, ~0U, 0) != 0) fail(errno);
    // The service ignores SIGPIPE and blocks nothing it must; the program gets
    // the default actions and an empty mask.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    failChild(s.status, errno);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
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
        status_ = other.status_;
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        errTail_ = std::move(other.errTail_);
    }
    return *this;
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<int>& fds,
                                         const std::vector<std::string>& env) {
    // Each a copy of the caller's descriptor, handed over like any other file.
    const HandedFiles files{fds.size(), [&fds](size_t i) -> Result<File> {
                                const int d = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
                                if (d < 0) return Error::fromErrno("dup", "archive", errno);
                                return File(d, "archive");
                            }};
    return start(argv, files, env, nullptr);
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const HandedFiles& files) {
    return start(argv, files, {}, nullptr);
}

Result<ChildProcess> ChildProcess::spawnWritingTo(const std::vector<std::string>& argv, const HandedFiles& files,
                                                  const File& out) {
    return start(argv, files, {}, &out);
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const HandedFiles& files,
                                         const std::vector<std::string>& env, const File* out) {
    if (argv.empty()) return Error("spawn: no program given");
    // Private copies above every target descriptor, so no dup2 below meets another.
    const int lowest = 3 + static_cast<int>(files.count) + 10;
    File readEnd, writeEnd;
    if (out) {
        int d = ::fcntl(out->fd(), F_DUPFD_CLOEXEC, lowest);
        if (d < 0) return Error::fromErrno("dup", argv[0], errno);
        writeEnd = File(d, "stdout");
    } else {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", argv[0], errno);
        readEnd = File(pipeFds[0], "stdout");
        writeEnd = File(pipeFds[1], "stdout");
        // Larger pipe: fewer wake-ups when the child streams a big entry.
        (void)::fcntl(readEnd.fd(), F_SETPIPE_SZ, 1 << 20);
    }

    int errFds[2];
    if (::pipe2(errFds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", argv[0], errno);
    File errRead(errFds[0], "stderr"), errWrite(errFds[1], "stderr");
    (void)::fcntl(errRead.fd(), F_SETFL, O_NONBLOCK);

    // The handed files go through a socket, opened and sent one at a time
    // after the fork. A datagram socket with a small buffer: only a few of
    // them are ever in flight.
    File handOut, handIn;
    if (files.count > 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return Error::fromErrno("socketpair", argv[0], errno);
        handOut = File(pair[0], "handed files");
        File low(pair[1], "handed files");
        int d = ::fcntl(low.fd(), F_DUPFD_CLOEXEC, lowest);
        if (d < 0) return Error::fromErrno("dup", argv[0], errno);
        handIn = File(d, "handed files");
        const int small = 1;
        (void)::setsockopt(handOut.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }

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

    auto program = findProgram(argv[0]);
    if (!program) return Error::fromErrno("spawn", argv[0], ENOENT);
    // Tells the parent why exec failed; closed by a successful exec.
    int statusFds[2];
    if (::pipe2(statusFds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", argv[0], errno);
    File statusRead(statusFds[0], "exec status"), statusWrite;
    {
        // Above the handed files too, so that it survives their dup2.
        File low(statusFds[1], "exec status");
        int d = ::fcntl(low.fd(), F_DUPFD_CLOEXEC, lowest);
        if (d < 0) return Error::fromErrno("dup", argv[0], errno);
        statusWrite = File(d, "exec status");
    }

    const ChildSetup setup{writeEnd.fd(), errWrite.fd(), statusWrite.fd(), handIn.fd(), handOut.fd(), files.count,
                           ::getpid()};
    // fork, not posix_spawn: the child must ask for its death signal before it
    // runs the program, which posix_spawn has no step for.
    const pid_t pid = ::fork();
    if (pid < 0) return Error::fromErrno("spawn", argv[0], errno);
    if (pid == 0) runChild(setup, program->c_str(), args.data(), envp.data());

    (void)statusWrite.close();  // our copy of the write end: closed so the read below sees the end
    (void)handIn.close();       // the child's end
    // Each file opened, sent and closed before the next; when one cannot be
    // opened, the socket closes early and the child gives up.
    std::optional<Error> handing;
    for (size_t i = 0; i < files.count && !handing; ++i) {
        auto file = files.open(i);
        if (!file) {
            handing = file.takeError();
        } else if (auto err = sendDescriptor(handOut.fd(), file->fd())) {
            handing = std::move(*err);
        }
    }
    (void)handOut.close();  // a socket's end: nothing to lose
    int childErrno = 0;
    ssize_t got;
    while ((got = ::read(statusRead.fd(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    if (got > 0 || handing) {
        // A child that did not stop by itself (it took every file, but one could not be sent) is stopped.
        if (got <= 0) ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The child's own failure first: a send fails when the child has gone.
        if (handing && (got <= 0 || childErrno == ECANCELED)) return *handing;
        return Error::fromErrno("spawn", argv[0], childErrno ? childErrno : EIO);
    }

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

int ChildProcess::reaped(int status) {
    pid_ = -1;
    status_ = status;
    (void)stdout_.close();  // a pipe's read end: nothing to lose
    drainError();
    return status;
}

Result<std::optional<int>> ChildProcess::reapIfEnded() {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return std::optional<int>(reaped(status));
    if (r < 0 && errno != EINTR) {
        int e = errno;
        pid_ = -1;
        return Error::fromErrno("wait", "child process", e);
    }
    return std::optional<int>();
}

void ChildProcess::pause(std::chrono::microseconds length) {
    // Wakes for standard error, so that a child writing much of it is not held
    // up, and so at once when the child exits and its end closes.
    if (stderr_.isOpen()) {
        pollfd p{stderr_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, length.count() / 1000))) > 0) drainError();
    } else {
        std::this_thread::sleep_for(length);
    }
}

Result<std::optional<int>> ChildProcess::waitFor(std::chrono::milliseconds within) {
    if (status_) return status_;
    if (pid_ <= 0) return Error("wait: no child process");
    drainError();
    pause(within);
    return reapIfEnded();
}

Result<int> ChildProcess::wait(Clock::time_point deadline) {
    if (status_) return *status_;
    if (pid_ <= 0) return Error("wait: no child process");
    auto length = std::chrono::microseconds(200);
    for (;;) {
        drainError();
        auto ended = reapIfEnded();
        if (!ended) return ended.takeError();
        if (*ended) return **ended;
        if (Clock::now() >= deadline) {
            killGroup();
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            return reaped(status);
        }
        pause(length);
        length = std::min(length * 2, std::chrono::microseconds(20000));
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

void ChildProcess::killGroup() {
    // The group is the child's own from before its program ran; the child
    // itself is named too in case it has not got that far.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

void ChildProcess::killAndReap() {
    // The pipes go first: a child blocked on writing sees them closed (read
    // ends: closing them loses nothing).
    (void)stdout_.close();
    (void)stderr_.close();
    if (pid_ > 0) {
        killGroup();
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
