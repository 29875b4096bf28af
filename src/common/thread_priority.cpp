#include "common/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace cratelens {

namespace {

// Nice 19: a runnable thread at nice 0 takes the processor at once and gets
// almost all of it while both want it.
constexpr int kLoweredNice = 19;

id_t threadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

bool probe() {
    bool adjustable = false;
    // On a thread of its own, so that a failed raise leaves no thread of ours lowered.
    std::thread([&] {
        id_t tid = threadId();
        adjustable = ::setpriority(PRIO_PROCESS, tid, kLoweredNice) == 0 && ::setpriority(PRIO_PROCESS, tid, 0) == 0;
    }).join();
    return adjustable;
}

}  // namespace

bool threadPriorityAdjustable() {
    static const bool adjustable = probe();
    return adjustable;
}

void setThreadLowered(bool lowered) {
    if (!threadPriorityAdjustable()) return;
    thread_local int current = -1;  // unknown: inherited from the creating thread
    int wanted = lowered ? kLoweredNice : 0;
    if (current == wanted) return;
    if (::setpriority(PRIO_PROCESS, threadId(), wanted) == 0) current = wanted;
}

}  // namespace cratelens
