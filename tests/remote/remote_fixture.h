// A context record wired like the running program's for the remote server: settings record,
// wsMutex, the client's end of a socket pair, and pipes standing for the CAT and EXT IO ports.
#pragma once

#include "core/records.h"
#include "core/works.h"
#include "screens/errorkeys.h"
#include "settings/setup.h"
#include "support/testsupport.h"
#include "transceiver/extio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Frames as the client sends them.
inline Bytes clientShort(const std::string& tag, const Bytes& data) {
    Bytes f{0x82, uint8_t(data.size() + 2), uint8_t(tag[0]), uint8_t(tag[1])};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
inline Bytes clientLong(const std::string& tag, const Bytes& data) {
    size_t n = data.size() + 2;
    Bytes f{0x82, 126, uint8_t(n >> 8), uint8_t(n), uint8_t(tag[0]), uint8_t(tag[1])};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
inline Bytes clientText(const std::string& text, const uint8_t key[4]) {
    Bytes f{0x81, uint8_t(text.size()), key[0], key[1], key[2], key[3]};
    for (size_t i = 0; i < text.size(); ++i)
        f.push_back(uint8_t(text[i]) ^ key[i % 4]);
    return f;
}
inline void putBe32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// Everything that can be read from a descriptor within a short wait.
inline Bytes drain(int fd, int waitMs = 50) {
    Bytes out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return out;
        uint8_t buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

struct RemoteFixture {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    SetupRecord setup{};
    ExtIoParams params{};
    pthread_mutex_t wsMutex = PTHREAD_MUTEX_INITIALIZER;
    CwEvent cw[kCwRingSize]{};
    int sock[2] = {-1, -1}; // [0] the server's descriptor, [1] the client's
    int cat[2] = {-1, -1};  // [0] read end (the transceiver), [1] catFD
    int ser[2] = {-1, -1};

    RemoteFixture() {
        // A port whose reader is gone must give EPIPE, as in the program, not end the test.
        signal(SIGPIPE, SIG_IGN);
        InitGlobalVar(w.get());
        RegisterErrorRecovery();
        w->setup = &setup;
        initSetup(w.get());
        w->params = &params;
        w->wsMutex = &wsMutex;
        w->cwRing = cw;
        w->cwWrite = 0;
        socketpair(AF_UNIX, SOCK_STREAM, 0, sock);
        pipe(cat);
        pipe(ser);
        w->wsSocket = sock[0];
        w->catFD = cat[1];
        w->serFD = ser[1];
        fcntl(cat[0], F_SETFL, O_NONBLOCK);
        fcntl(ser[0], F_SETFL, O_NONBLOCK);
    }
    ~RemoteFixture() {
        for (int fd : {sock[0], sock[1], cat[0], cat[1], ser[0], ser[1]})
            if (fd >= 0)
                close(fd);
    }
    Bytes fromServer() { return drain(sock[1]); }
    Bytes onCat() { return drain(cat[0], 10); }
    Bytes onSer() { return drain(ser[0], 10); }
    int logCount(const std::string& needle) const {
        int n = 0;
        for (const auto& l : root.logLines())
            n += l.find(needle) != std::string::npos;
        return n;
    }
};
