#include "transceiver/catserial.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "settings/setup.h"
#include "transceiver/serialio.h"
#include "transceiver/trxfreq.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

std::atomic<int> catProcessStatus{3};
std::atomic<int> lastCommandSent{0};
std::atomic<int> counterimeoutCAT{0};

namespace {

constexpr uint8_t kReadFreqMode[5] = {0x00, 0x00, 0x00, 0x00, 0x03};
constexpr int kSilenceMs = 1500;
// Longest single wait, so that a mode switch ends the thread quickly.
constexpr int kSliceMs = 50;
// The pause after each answer; bytes that come in it show that the answer did not come alone.
constexpr int kAfterAnswerMs = 20;

FreqGate catGate;

ReaderGeneration followerThreads;
thread_local unsigned followerThreadMine = 0;

bool following(Works* w) {
    return !followerThreads.replaced(followerThreadMine) && w->runFlag.load() &&
           setupFlag(w->setup->EnableCatSerial) == '1';
}

// Sleeps up to ms, in steps, and returns early when the thread is told to stop.
void sleepWhileRunning(Works* w, int ms) {
    pauseWhile([w] { return following(w); }, ms);
}

void portFailure(Works* w, const char* what, const char* port) {
    platLog(PLAT_LOG_ERR, "%s %s", what, port);
    char text[sizeof w->portErrorText];
    snprintf(text, sizeof text, "CAT: %s %s", what, port);
    showPortError(w, 2, text);
}

// The port is open again: the error text goes, and the screen is drawn afresh without it.
void portBack(Works* w, const char* port) {
    platLog(PLAT_LOG_INFO, "CAT: port %s open again", port);
    clearPortError(w, 2);
}

// The port opened and set up, -1 when it cannot be opened, -2 when it cannot be set up.
int openCatPort(const char* port) {
    int fd = platOpen(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!setSerialLine(fd, B9600, CSTOPB, 1, 0)) {
        close(fd);
        return -2;
    }
    return fd;
}

int bcd(uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// One request and its answer. False when the port is gone.
struct CatPoll {
    uint8_t answer[5];
    int have = 0;
    int64_t sentMs = 0;
    // When the radio fell silent, or -1: a silence is logged when it starts and when it ends, not
    // at every unanswered request (a radio switched off for hours would fill the log).
    int64_t silentSinceMs = -1;
};

bool pollStep(Works* w, int fd, CatPoll& c) {
    switch (catProcessStatus.load()) {
    case 3:
        // Whatever is waiting answers no request of ours (a stray byte, line noise, the rest of an
        // answer that came late): the next five bytes must be the answer to this request.
        if (dropPortInput(fd) < 0)
            return false;
        if (writeSerialCatPort(fd, kReadFreqMode, sizeof kReadFreqMode, w) < 0) {
            if (waitPortInput(fd, 0) == PORT_GONE)
                return false;
            // Treated like silence: the next request waits as long as after a time-out.
            sleepWhileRunning(w, 1000);
            return true;
        }
        c.have = 0;
        c.sentMs = platMonotonicMs();
        lastCommandSent = 3;
        catProcessStatus = 2;
        return true;
    case 2: {
        const int64_t elapsed = platMonotonicMs() - c.sentMs;
        counterimeoutCAT = int(elapsed);
        if (elapsed >= kSilenceMs) {
            if (c.silentSinceMs < 0) {
                platErr("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n");
                c.silentSinceMs = c.sentMs;
            }
            c.have = 0;
            counterimeoutCAT = 0;
            catProcessStatus = 3;
            sleepWhileRunning(w, 1000);
            return true;
        }
        const int left = int(kSilenceMs - elapsed);
        const int r = waitPortInput(fd, left < kSliceMs ? left : kSliceMs);
        if (r == PORT_GONE)
            return false;
        if (r == PORT_QUIET)
            return true;
        const int n = readPortInput(fd, c.answer + c.have, 5 - c.have);
        if (n < 0)
            return false;
        c.have += n;
        if (c.have == 5)
            catProcessStatus = 1;
        return true;
    }
    default: {
        // The radio sends its five bytes in one go; more bytes right behind them mean that noise
        // took the place of some of them, and that answer is not believed.
        const int64_t end = platMonotonicMs() + kAfterAnswerMs;
        bool alone = true;
        for (int64_t left; alone && (left = end - platMonotonicMs()) > 0;) {
            const int r = waitPortInput(fd, int(left));
            if (r == PORT_GONE)
                return false;
            alone = r == PORT_QUIET;
        }
        if (c.silentSinceMs >= 0) {
            platErr("CAT FT817: the radio answers again after %.1f s of silence\n",
                    double(platMonotonicMs() - c.silentSinceMs) / 1000.0);
            c.silentSinceMs = -1;
        }
        if (alone) {
            DecodeCatSerialCmd(w, c.answer, 5);
        } else {
            platErr("CAT FT817 answer followed by more bytes, dropped :  %02x %02x %02x %02x %02x\n",
                    c.answer[0], c.answer[1], c.answer[2], c.answer[3], c.answer[4]);
            lastCommandSent = 0;
        }
        c.have = 0;
        catProcessStatus = 3;
        return true;
    }
    }
}

} // namespace

int VerifyByteFreq(uint8_t byte) {
    return (byte >> 4) > 9 || (byte & 0x0F) > 9;
}

int writeSerialCatPort(int fd, const uint8_t* data, int length, Works* /*works*/) {
    if (writeAllBounded(fd, data, length) < 0)
        return -1;
    counterimeoutCAT = 0;
    return length;
}

void DecodeCatSerialCmd(Works* works, const uint8_t* a, int /*count*/) {
    if (lastCommandSent.load() != 3)
        return;
    works->catModeByte = a[4];
    if (VerifyByteFreq(a[0]) || VerifyByteFreq(a[1]) || VerifyByteFreq(a[2]) || VerifyByteFreq(a[3])) {
        platErr("CAT FT817 freq not decoded :  %02x %02x %02x %02x %02x\n", a[0], a[1], a[2], a[3], a[4]);
    } else {
        const int hz = bcd(a[0]) * 10000000 + bcd(a[1]) * 100000 + bcd(a[2]) * 1000 + bcd(a[3]) * 10;
        if (trxFreqUsable(&catGate, "CAT", uint32_t(hz)))
            works->freqCatHz = hz;
    }
    lastCommandSent = 0;
}

void* CatSerial(void* arg) {
    Works* w = static_cast<Works*>(arg);
    followerThreadMine = followerThreads.begin();
    const char* port = w->setup->CatSerialPort;
    auto open = [port] { return openCatPort(port); };
    auto goOn = [w] { return following(w); };
    platLog(PLAT_LOG_INFO, "Init CATSerial Port %s", port);
    int fd = openCatPort(port);
    if (fd < 0) {
        portFailure(w, fd == -1 ? "Unable to open device" : "Unable to set comm port", port);
        // The transceiver may be plugged in later.
        fd = reopenPort(open, goOn);
        if (fd < 0)
            return nullptr;
        portBack(w, port);
    }
    CatPoll c;
    for (;;) {
        w->catSerFD = fd;
        platLog(PLAT_LOG_INFO, "OK works->catSerFD=%d (%s)", fd, port);
        platErr("---------------- OK works->catSerFD=%d (%s)\n", fd, port);
        lastCommandSent = 0;
        catProcessStatus = 3;
        bool gone = false;
        while (!gone && following(w))
            gone = !pollStep(w, fd, c);
        // Closed on the way out: a later start of the follower opens the port afresh.
        releasePortFd(w->catSerFD, fd);
        close(fd);
        if (!gone)
            return nullptr;
        portFailure(w, "Lost device", port);
        fd = reopenPort(open, goOn);
        if (fd < 0)
            return nullptr;
        portBack(w, port);
    }
}
