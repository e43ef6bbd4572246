// The transceiver's end of a pseudo-terminal linked at a device path of a test root.
#pragma once

#include "core/works.h"
#include "platform/platform.h"
#include "support/testsupport.h"
#include "support/threadrunner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

struct PtyPeer {
    int master = -1, slave = -1;
    std::string link;

    PtyPeer(const TempRoot& root, const std::string& sysPath) : link(root.at(sysPath)) {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
            symlink(name, link.c_str());
    }
    ~PtyPeer() { unplug(); }
    // The device goes away as an unplugged one does: its node is removed and the program's open
    // end hangs up (the last descriptor of the master side is closed).
    void unplug() {
        if (master < 0)
            return;
        unlink(link.c_str());
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        master = slave = -1;
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Bytes the program wrote, until `count` have come or the time is up.
    std::string take(size_t count, int timeoutMs = 3000) {
        std::string got;
        int64_t end = platMonotonicMs() + timeoutMs;
        while (got.size() < count) {
            int64_t left = end - platMonotonicMs();
            if (left <= 0)
                break;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master, buf, count - got.size() < sizeof buf ? count - got.size() : sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
        }
        return got;
    }
    // Everything the program wrote within the time given.
    std::string drain(int ms) {
        std::string got;
        int64_t end = platMonotonicMs() + ms;
        for (int64_t left; (left = end - platMonotonicMs()) > 0;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
        }
        return got;
    }
    void send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(master, bytes.data() + off, bytes.size() - off);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
    }
};

inline int logCount(const TempRoot& root, const std::string& needle) {
    int n = 0;
    for (auto& l : root.logLines())
        n += l.find(needle) != std::string::npos;
    return n;
}

inline bool logHas(const TempRoot& root, const std::string& needle) {
    return logCount(root, needle) > 0;
}
