// The USB reader's surroundings as the remote mode's start leaves them: a root for its log, the
// settings of the USB spectrum source (2048 points), the error list, and a client connected on
// a socket pair whose far end the test reads.
#pragma once

#include "core/works.h"
#include "errors/errors.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

struct UsbReaderBench {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    pthread_mutex_t wsMutex = PTHREAD_MUTEX_INITIALIZER;
    int sv[2] = {-1, -1};

    UsbReaderBench() {
        setup.Enable1600 = '0';
        setup.EnableFFT = '1';
        setup.FFTsource = '1';
        w->setup = &setup;
        InitErrorTable(w.get());
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        int rcv = 1 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        w->wsMutex = &wsMutex;
        w->wsSocket = sv[0];
        w->wsConnected = 1;
    }
    ~UsbReaderBench() {
        close(sv[0]);
        close(sv[1]);
    }
    UsbReaderBench(const UsbReaderBench&) = delete;
    UsbReaderBench& operator=(const UsbReaderBench&) = delete;

    // Bytes the client has received so far.
    ssize_t received() {
        std::vector<uint8_t> buf(1 << 20);
        ssize_t got = read(sv[1], buf.data(), buf.size());
        return got < 0 ? 0 : got;
    }
    bool logHas(const std::string& text) const {
        for (auto& l : root.logLines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};
