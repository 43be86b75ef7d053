// Threads on Linux: POSIX threads held at a semaphore until resumed, ended
// from outside by asynchronous cancellation.
//
// A thread gives back what it holds of the system as it ends: it detaches
// itself, so that the C library frees (or keeps for reuse) its stack at
// once, and closes its end descriptor. Only the small record below stays,
// with the exit code, until the caller's handle is released, which many
// programs never do. A thread still held at its gate owns no descriptor:
// the end descriptor is made only when a wait of the library first needs it.
//
// The record of a thread is shared by the caller's handle and the thread
// itself and freed by whichever lets go last. The thread lets go in the
// destructor of a thread-local object, which the C library runs after the
// thread has finished in either way, returned or cancelled, and outside any
// cancellation; so the thread's start function needs no cleanup of its own.
// That function has no local objects with destructors on purpose: the
// unwinding of a cancellation passes through it without running anything.
//
// The thread-local object also keeps the library loaded while the thread
// runs its routine (a thread still held at its gate does not, and is ended
// by the unload's release of the objects still open): the C library does not unmap a library whose thread-local
// destructors are still due, and it counts this one as done only after the
// destructor has returned. A thread's start function and its last steps are
// the library's code, so a program that unloads the library (dlclose) while
// one of these threads still runs its routine would otherwise see the thread
// return into unmapped memory. The library then stays loaded until the
// process ends, and its exit step runs then; once every such thread has
// ended before the unload, the unload is an ordinary one.
#include "platform/threads.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/linux/errors.h"
#include "platform/linux/thread_end.h"
#include "platform/system.h"

namespace tqx::platform {

class Thread {
public:
    pthread_t id{};
    ThreadRoutine routine = nullptr;
    void* argument = nullptr;
    sem_t gate{};  // posted once by resumeThread()
    std::atomic<std::uint32_t> exitCode{kErrorStillActive};
    std::atomic<int> holders{2};  // the caller's handle and the thread itself

    mutable std::mutex mutex;
    std::condition_variable endedSignal;
    bool resumed = false;     // guarded by mutex
    bool terminated = false;  // guarded by mutex: ended from outside, or released held
    bool returned = false;    // guarded by mutex: the routine returned by itself
    bool ended = false;       // guarded by mutex: the thread is gone
    bool detached = false;    // guarded by mutex: nobody joins it any more
    bool joining = false;     // guarded by mutex: releaseThread() joins it
    // An eventfd, set readable when the thread is ended from outside; made
    // by the thread's first wait that watches it, closed as the thread ends.
    int endFd = -1;  // guarded by mutex

    ~Thread() {
        sem_destroy(&gate);
        if (endFd >= 0) ::close(endFd);
    }
};

namespace {

void letGo(Thread* thread) noexcept {
    if (thread->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

// Runs on the thread itself, as its very last steps in the library.
void markEnded(Thread* thread) noexcept {
    {
        std::lock_guard lock(thread->mutex);
        thread->ended = true;
        if (thread->endFd >= 0) {
            ::close(thread->endFd);
            thread->endFd = -1;
        }
        // Unless a release is already waiting to join it, the thread
        // detaches itself, so that its stack goes back as soon as it is gone.
        if (!thread->joining && !thread->detached) {
            thread->detached = true;
            pthread_detach(pthread_self());
        }
    }
    thread->endedSignal.notify_all();
    letGo(thread);
}

// The record of the library thread running here, for its blocking waits.
thread_local Thread* tCurrentThread = nullptr;

// Tells the record of the library thread running here that the thread is
// gone, as the thread finishes.
class ThreadEnd {
public:
    constexpr ThreadEnd() noexcept = default;
    ~ThreadEnd() {
        if (thread_ == nullptr) return;
        tCurrentThread = nullptr;
        markEnded(thread_);
    }
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;
    void attach(Thread* thread) noexcept { thread_ = thread; }

private:
    Thread* thread_ = nullptr;
};

thread_local ThreadEnd tThreadEnd;

void signalEnd(int endFd) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(endFd, &one, sizeof one);
}

void recordReturn(Thread* thread, std::uint32_t code) noexcept {
    std::lock_guard lock(thread->mutex);
    if (thread->terminated) return;  // ended from outside just as it returned: 259 stands
    thread->exitCode.store(code, std::memory_order_release);
    thread->returned = true;
}

// True when the thread was let go only to end: ended or released before it
// was ever resumed.
bool endedWhileHeld(Thread* thread) noexcept {
    std::lock_guard lock(thread->mutex);
    return thread->terminated;
}

extern "C" TQX_THREAD_END_FRAME void* threadStart(void* record) {
    auto* thread = static_cast<Thread*>(record);
    // No cancellation until the thread-local object below is in place, which
    // tells the record of the thread's end however it ends.
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    while (sem_wait(&thread->gate) != 0 && errno == EINTR) {
    }
    // A thread that never runs its routine touches no thread-local object of
    // the library: registering the destructor would keep the library from
    // being unloaded while the thread waits at its gate, and would wait for
    // the loader's lock, which an unload that ends this very thread holds.
    if (endedWhileHeld(thread)) {
        markEnded(thread);
        return nullptr;
    }
    tCurrentThread = thread;
    tThreadEnd.attach(thread);
    // An end from outside that came meanwhile takes effect here.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
    const std::uint32_t code = thread->routine(thread->argument);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous);
    recordReturn(thread, code);
    return nullptr;
}

}  // namespace

Thread* createHeldThread(ThreadRoutine routine, void* argument) noexcept {
    if (routine == nullptr) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    auto* thread = new (std::nothrow) Thread;
    if (thread == nullptr || sem_init(&thread->gate, 0, 0) != 0) {
        delete thread;
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    thread->routine = routine;
    thread->argument = argument;
    const int rc = pthread_create(&thread->id, nullptr, threadStart, thread);
    if (rc != 0) {
        delete thread;
        // EAGAIN here means the system is out of threads or memory for one.
        setLastError(rc == EAGAIN ? kErrorNotEnoughMemory : fromErrno(rc));
        return nullptr;
    }
    return thread;
}

bool resumeThread(Thread* thread) noexcept {
    std::lock_guard lock(thread->mutex);
    if (thread->terminated || thread->ended) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    if (!thread->resumed) {
        thread->resumed = true;
        sem_post(&thread->gate);
    }
    return true;
}

std::uint32_t threadExitCode(const Thread* thread) noexcept {
    return thread->exitCode.load(std::memory_order_acquire);
}

bool threadHasEnded(const Thread* thread) noexcept {
    std::lock_guard lock(thread->mutex);
    return thread->ended;
}

bool terminateThread(Thread* thread, std::uint32_t waitMs) noexcept {
    std::unique_lock lock(thread->mutex);
    if (thread->returned || thread->ended) return true;
    if (pthread_equal(thread->id, pthread_self())) {
        // Cancelling itself would unwind through the library's own frames,
        // which must never be left by unwinding. A routine ends itself by
        // returning.
        setLastError(kErrorNotSupported);
        return false;
    }
    if (!thread->terminated && !thread->resumed) {
        // Still at its gate: let it through to end at once, without any
        // cancellation and without running the routine.
        thread->terminated = true;
        sem_post(&thread->gate);
    } else if (!thread->terminated) {
        thread->terminated = true;
        const int rc = pthread_cancel(thread->id);
        if (rc != 0 && rc != ESRCH) {
            thread->terminated = false;
            setLastError(fromErrno(rc));
            return false;
        }
        // Wakes a wait of the library that the thread may be blocked in.
        if (thread->endFd >= 0) signalEnd(thread->endFd);
    }
    if (!thread->endedSignal.wait_for(lock, std::chrono::milliseconds(waitMs),
                                      [thread] { return thread->ended; })) {
        setLastError(kErrorTimeout);
        return false;
    }
    return true;
}

int currentThreadEndDescriptor() noexcept {
    Thread* thread = tCurrentThread;
    if (thread == nullptr) return -1;
    std::lock_guard lock(thread->mutex);
    if (thread->endFd < 0 && !thread->ended) {
        thread->endFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // An end asked for before the descriptor existed is not lost.
        if (thread->endFd >= 0 && thread->terminated) signalEnd(thread->endFd);
    }
    return thread->endFd;
}

// Inside the library a thread's cancellation is both disabled and deferred.
// Disabled alone is not enough: the C library (glibc up to 2.36 at least)
// checks only the type when its cancellation signal arrives, and the signal
// of an end asked for while the thread ran its routine may arrive after the
// thread has entered the library. Deferred, the signal only marks the
// thread; with cancellation disabled, no cancellation point inside acts on
// the mark.
TQX_THREAD_END_FRAME int holdThreadEnd() {
    int type = PTHREAD_CANCEL_DEFERRED;
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    return (type == PTHREAD_CANCEL_ASYNCHRONOUS ? 2 : 0) | (state == PTHREAD_CANCEL_DISABLE ? 1 : 0);
}

TQX_THREAD_END_FRAME void allowThreadEnd(int held) {
    // Enabled first and asynchronous last: with the asynchronous type of a
    // running routine, an end that came meanwhile takes effect as the type
    // goes back, and no cancellation point lies between the two.
    pthread_setcancelstate((held & 1) != 0 ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE, nullptr);
    if ((held & 2) != 0) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
}

void releaseThread(Thread* thread) noexcept {
    bool join = false;
    {
        std::lock_guard lock(thread->mutex);
        if (!thread->resumed && !thread->terminated) {
            // Nobody can resume it any more: let it through its gate to end
            // without running the routine.
            thread->terminated = true;
            sem_post(&thread->gate);
        }
        if (!thread->detached) {
            // A thread that no longer runs (or never ran) its routine is only
            // taking its last steps, which are the library's code: waiting
            // for them here means that none of it runs any more once the
            // release has returned, so that an unload right after is an
            // ordinary one. A thread still in its routine goes on by itself.
            join = thread->returned || !thread->resumed;
            if (join) {
                thread->joining = true;
            } else {
                thread->detached = true;
                pthread_detach(thread->id);
            }
        }
    }
    // A thread that had already ended and detached itself is past the
    // library's code but for the few steps after markEnded().
    if (join) pthread_join(thread->id, nullptr);
    letGo(thread);
}

// A POSIX thread has no handle that callers could use with calls of their
// own: callers hold the library's handle.
std::uintptr_t callerThreadHandle(Thread* /*thread*/, std::uintptr_t libraryHandle) noexcept { return libraryHandle; }

std::uintptr_t libraryThreadHandle(std::uintptr_t callerHandle) noexcept { return callerHandle; }

}  // namespace tqx::platform
