/*
 * Carries SIGHUP from the signal handler to a normal thread through a pipe. Raise writes one byte;
 * ReloadWatch's thread polls the pipe together with an eventfd used for stopping, drains the pipe
 * and then calls the reload.
 */
#include "run/reload_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace weapon_detect {

ReloadSignal& ReloadSignal::Process() {
    // The object is built on the first call; main makes that call before installing the handler,
    // so the handler never constructs it.
    static ReloadSignal signal;
    return signal;
}

ReloadSignal::ReloadSignal() {
    int fds[2];
    // Non-blocking, so Raise never blocks on a full pipe and the drain loop ends once the pipe is
    // empty.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_ = fds[0];
    write_ = fds[1];
}

void ReloadSignal::Raise() noexcept {
    const int saved = errno;  // a handler must leave errno as it found it
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(write_, &one, 1);
    errno = saved;
}

ReloadWatch::ReloadWatch(std::function<void()> reload) : reload_(std::move(reload)) {
    // The pipe is created before the thread polls it.
    ReloadSignal::Process();
    stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
        thread_ = std::thread([this] { Watch(); });
    } catch (...) {
        // The eventfd is closed when the thread cannot start.
        close(stop_);
        throw;
    }
}

ReloadWatch::~ReloadWatch() {
    const uint64_t one = 1;
    // Writing to the eventfd wakes the poll, so the join returns once the current reload ends.
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    close(stop_);
}

void ReloadWatch::Watch() {
    const int signal = ReloadSignal::Process().fd();
    for (;;) {
        pollfd p[2] = {{stop_, POLLIN, 0}, {signal, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;  // EINTR
        // Stop is checked first, so it wins over a pending reload.
        if (p[0].revents) return;
        if (!p[1].revents) continue;
        // Every request so far is answered by the one reload after it.
        char drained[64];
        while (::read(signal, drained, sizeof drained) > 0) {
        }
        reload_();
    }
}

}  // namespace weapon_detect
