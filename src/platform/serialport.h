// Waiting on a serial port, noticing that it went away, and taking it up again.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

// How a wait for input ended.
enum PortInput { PORT_GONE = -1, PORT_QUIET = 0, PORT_DATA = 1 };

// Waits up to ms for input. A hang-up (the device unplugged, the other end of a pseudo-terminal
// closed), an error or a descriptor that is no longer open is PORT_GONE: such a port gives no
// byte again, and only opening the device afresh brings it back.
inline int waitPortInput(int fd, int ms) {
    if (fd < 0)
        return PORT_GONE;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? PORT_QUIET : PORT_GONE;
    if (r == 0)
        return PORT_QUIET;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? PORT_GONE : PORT_DATA;
}

// Reads up to n waiting bytes: their count, 0 when none is there after all, -1 when the port is
// gone (a terminal that was hung up reads as end of file, or fails with EIO).
inline int readPortInput(int fd, void* buf, int n) {
    const ssize_t r = read(fd, buf, size_t(n));
    if (r > 0)
        return int(r);
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1;
}

// Throws away what is waiting (bounded, so that a line that never stops talking cannot hold the
// caller): the bytes dropped, or -1 when the port is gone.
inline int dropPortInput(int fd) {
    char buf[256];
    int dropped = 0;
    for (int i = 0; i < 64; ++i) {
        const int n = readPortInput(fd, buf, int(sizeof buf));
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        dropped += n;
    }
    return dropped;
}

// Each start of a reader thread takes a new generation; a thread of an older one has been
// replaced and ends. Without it, a bank load that switches a reader off and the next one that
// switches it on again within one pause would leave both threads reading the same port.
struct ReaderGeneration {
    std::atomic<unsigned> current{0};
    unsigned begin() { return current.fetch_add(1) + 1; }
    // A thread that took no generation (a caller outside the reader thread) is never replaced.
    bool replaced(unsigned mine) const { return mine != 0 && mine != current.load(); }
};

// Gives up the shared descriptor of a port only while it is still this thread's: a reader that
// replaced this one may have put its own there already.
inline void releasePortFd(std::atomic<int>& shared, int mine) {
    int expected = mine;
    shared.compare_exchange_strong(expected, -1);
}

// Pause between two attempts to open a port that went away.
constexpr int kPortRetryMs = 1000;

// Sleeps about ms in short steps; false as soon as running() stops holding.
template <class Running> bool pauseWhile(Running running, int ms) {
    for (int done = 0; done < ms; done += 50) {
        if (!running())
            return false;
        platSleepMs(ms - done < 50 ? ms - done : 50);
    }
    return running();
}

// Tries open() about once a second, the first time after a pause (a device node that is being
// removed must not be taken again), until it gives a descriptor. Returns it, or -1 when running()
// stopped holding first.
template <class Open, class Running> int reopenPort(Open open, Running running) {
    for (;;) {
        if (!pauseWhile(running, kPortRetryMs))
            return -1;
        const int fd = open();
        if (fd >= 0)
            return fd;
    }
}
