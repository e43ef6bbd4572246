#include "transceiver/catserial.h"

#include "core/works.h"
#include "platform/platform.h"
#include "settings/setup.h"
#include "transceiver/serialio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

std::atomic<int> catProcessStatus{3};
std::atomic<int> lastCommandSent{0};
std::atomic<int> counterimeoutCAT{0};

namespace {

constexpr uint8_t kReadFreqMode[5] = {0x00, 0x00, 0x00, 0x00, 0x03};
constexpr int kSilencePolls = 1500;

bool running(Works* w) {
    return w->runFlag.load() && setupFlag(w->setup->EnableCatSerial) == '1';
}

// Sleeps up to ms, in steps, and returns early when the thread is told to stop.
void sleepWhileRunning(Works* w, int ms) {
    for (int done = 0; done < ms && running(w); done += 50)
        platSleepMs(ms - done < 50 ? ms - done : 50);
}

void portFailure(Works* w, const char* what, const char* port) {
    platLog(PLAT_LOG_ERR, "%s %s", what, port);
    snprintf(w->portErrorText, sizeof w->portErrorText, "CAT: %s %s", what, port);
    w->portErrorThread = 2;
}

int bcd(uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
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
        works->freqCatHz = bcd(a[0]) * 10000000 + bcd(a[1]) * 100000 + bcd(a[2]) * 1000 + bcd(a[3]) * 10;
    }
    platSleepMs(20);
    lastCommandSent = 0;
}

void* CatSerial(void* arg) {
    Works* w = static_cast<Works*>(arg);
    const char* port = w->setup->CatSerialPort;
    platLog(PLAT_LOG_INFO, "Init CATSerial Port %s", port);
    int fd = platOpen(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        portFailure(w, "Unable to open device", port);
        return nullptr;
    }
    const bool ok = setSerialLine(fd, B9600, CSTOPB, 1, 0);
    if (!ok) {
        close(fd);
        portFailure(w, "Unable to set comm port", port);
        return nullptr;
    }
    w->catSerFD = fd;
    platLog(PLAT_LOG_INFO, "OK works->catSerFD=%d (%s)", fd, port);
    platErr("---------------- OK works->catSerFD=%d (%s)\n", fd, port);
    lastCommandSent = 0;
    catProcessStatus = 3;

    uint8_t answer[5];
    int have = 0;
    while (running(w)) {
        switch (catProcessStatus.load()) {
        case 3:
            if (writeSerialCatPort(fd, kReadFreqMode, sizeof kReadFreqMode, w) < 0) {
                // Treated like silence: the next request waits as long as after a time-out.
                sleepWhileRunning(w, 1000);
                break;
            }
            lastCommandSent = 3;
            catProcessStatus = 2;
            break;
        case 2: {
            int avail = 0;
            if (ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) {
                platSleepMs(1);
                if (++counterimeoutCAT >= kSilencePolls) {
                    platErr("<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!\n");
                    have = 0;
                    counterimeoutCAT = 0;
                    catProcessStatus = 3;
                    sleepWhileRunning(w, 1000);
                }
                break;
            }
            uint8_t b = 0;
            ssize_t n = read(fd, &b, 1);
            if (n == 1) {
                answer[have++] = b;
                if (have == 5) {
                    have = 0;
                    catProcessStatus = 1;
                }
            } else {
                platLog(PLAT_LOG_ERR, "timeout %d\n", int(n));
                platSleepMs(20);
            }
            break;
        }
        default:
            DecodeCatSerialCmd(w, answer, 5);
            catProcessStatus = 3;
            break;
        }
    }
    // Closed on the way out: a later start of the follower opens the port afresh.
    w->catSerFD = -1;
    close(fd);
    return nullptr;
}
