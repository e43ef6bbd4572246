#include "transceiver/catbridge.h"

#include "core/records.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "remote/frames.h"
#include "settings/setup.h"
#include "transceiver/serialio.h"
#include "transceiver/usbids.h"

#include <fcntl.h>
#include <glob.h>
#include <libusb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The USB serial ports as system paths, in name order.
std::vector<std::string> usbSerialPorts() {
    std::vector<std::string> out;
    const std::string pattern = platPath("/dev/ttyUSB*");
    const std::string prefix = pattern.substr(0, pattern.size() - strlen("ttyUSB*"));
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
            out.push_back("/dev/" + std::string(g.gl_pathv[i] + prefix.size()));
    }
    globfree(&g);
    return out;
}

void modemLines(int fd, int bits, bool on) {
    // A port without modem lines (a pseudo-terminal) refuses these; the exchange works without.
    ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

bool setPort(int fd, int vmin, int vtime) {
    return setSerialLine(fd, B115200, 0, vmin, vtime);
}

// One byte within a second, as the port's own read time-out would give it.
int readByte(int fd, char* c) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0)
        return 0;
    ssize_t n = read(fd, c, 1);
    return n == 1 ? 1 : 0;
}

// Tries one port; returns its descriptor when the transceiver answered there, else -1.
int tryPort(const std::string& path) {
    const char* p = path.c_str();
    int fd = platOpen(p, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        platLog(PLAT_LOG_INFO, "Cannot open %s, error %d -%s", p, errno, strerror(errno));
        return -1;
    }
    platLog(PLAT_LOG_INFO, "Opened  %s", p);
    platErr("Opened %s---------------------------------------------\n", p);
    modemLines(fd, TIOCM_DTR, false);
    if (!setPort(fd, 1, 0)) {
        platLog(PLAT_LOG_INFO, "Cannot set %s, error %d -%s", p, errno, strerror(errno));
        close(fd);
        return -1;
    }
    platLog(PLAT_LOG_INFO, "Set %s", p);
    platErr("set %s---------------------------------------------\n", p);
    platLog(PLAT_LOG_INFO, "Send \"DT;\" %s", p);
    writeAllBounded(fd, "DT;", 3);
    platLog(PLAT_LOG_INFO, "Sent \"DT;\" %s", p);
    platErr("sent %s---------------------------------------------\n", p);
    // Without dropping input: a transceiver that answers at once has answered by now.
    setReadTimes(fd, 0, 10);
    platSleepMs(100);
    modemLines(fd, TIOCM_DTR | TIOCM_RTS, false);
    char text[6] = {};
    int got = 0;
    while (got < 5) {
        if (readByte(fd, &text[got]) != 1) {
            text[got] = 0;
            break;
        }
        ++got;
        platLog(PLAT_LOG_INFO, "Received %d \"%s\" %s", got, text, p);
    }
    platLog(PLAT_LOG_INFO, "Received \"%s\" %s", text, p);
    if (strncmp(text, "DT001", 5) != 0) {
        close(fd);
        platLog(PLAT_LOG_INFO, "Cannot connect BIX using %s", p);
        return -1;
    }
    platErr("received DT001; %s---------------------------------------------\n", p);
    return fd;
}

bool bridgeRunning(Works* w) {
    return w->runFlag.load() && setupFlag(w->setup->EnableCAT) == '1';
}

int64_t nowUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t usOf(int32_t sec, int32_t usec) {
    return int64_t(sec) * 1000000 + usec;
}

// Longest single wait for the transceiver, so that EnableCAT turning "0" is seen soon.
constexpr int kBridgeSliceMs = 50;

// Waits for the transceiver's bytes and hands each complete answer on. False when the port is
// gone: a hang-up or error seen by the wait, end of file or a read error; none of them is "no
// bytes".
bool bridgeStep(Works* w, CatAnswerBuf* buf) {
    const int fd = w->catFD.load();
    const int r = waitPortInput(fd, kBridgeSliceMs);
    if (r == PORT_GONE)
        return false;
    if (r == PORT_QUIET)
        return true;
    char bytes[256];
    const int n = readPortInput(fd, bytes, int(sizeof bytes));
    if (n < 0)
        return false;
    for (int i = 0; i < n; ++i) {
        const int len = catAnswerTake(buf, bytes[i]);
        if (len > 0 && w->wsConnected.load() && sendWebSockCatFrame(w, buf->data, len) < 0)
            platLog(PLAT_LOG_ERR, "CAT: answer of %d characters not sent to the client", len);
    }
    return true;
}

} // namespace

int VerifyCAT(Works* w) {
    platErr("CAT serial search...\n");
    std::vector<std::string> ports = usbSerialPorts();
    if (ports.empty()) {
        platErr("No CAT serial port found");
        return -1;
    }
    int fd = -1;
    std::string found;
    for (size_t i = ports.size(); i-- > 0;) {
        fd = tryPort(ports[i]);
        if (fd >= 0) {
            found = ports[i];
            break;
        }
        platSleepMs(2);
    }
    if (fd < 0) {
        platLog(PLAT_LOG_ERR, "Unable to open device %s", w->setup->CatPort);
        platErr("CAT: Unable to open device %s\n", w->setup->CatPort);
        return -1;
    }
    w->catFD = fd;
    platErr("CAT serial found:  %s---------------------------------------------\n", found.c_str());
    return 0;
}

int catAnswerTake(CatAnswerBuf* b, char c) {
    b->data[b->len++] = c;
    if (c == ';') {
        int n = b->len;
        b->len = 0;
        return n <= 199 ? n : 0;
    }
    if (b->len >= int(sizeof b->data))
        b->len = 0;
    return 0;
}

void ExitCAT(Works* w) {
    platErr("CAT: EXIT!!\n");
    int fd = w->catFD.exchange(-1);
    if (fd >= 0)
        close(fd);
    w->remoteRestart = 1;
    setSetupFlag(w->setup->EnableCAT, '0');
    AddErrore(w, ERR_REMOTE_CAT);
}

void* Cat(void* arg) {
    Works* w = static_cast<Works*>(arg);
    // Started while the program closes: nothing to bridge, and no warning to raise.
    if (!w->runFlag.load())
        return nullptr;
    for (int i = 0; i < 60 && bridgeRunning(w); ++i)
        platSleepMs(50);
    if (VerifyCAT(w) != 0) {
        platLog(PLAT_LOG_ERR, "Unable to open device %s", w->setup->CatPort);
        platErr("CAT: Unable to open device %s\n", w->setup->CatPort);
        ExitCAT(w);
        return nullptr;
    }
    platLog(PLAT_LOG_INFO, "OK works->catFD=%d (%s)", w->catFD.load(), w->setup->CatPort);
    CatAnswerBuf buf;
    while (bridgeRunning(w)) {
        if (!bridgeStep(w, &buf)) {
            // The transceiver went away (unplugged, its port hung up): the warning is listed while
            // it is gone, and the search runs again about once a second until it answers.
            int fd = w->catFD.exchange(-1);
            if (fd >= 0)
                close(fd);
            platLog(PLAT_LOG_ERR, "CAT: lost port, searching again");
            platErr("CAT: lost port, searching again\n");
            AddErrore(w, ERR_REMOTE_CAT);
            buf.len = 0;
            auto search = [w] {
                // The search logs every port it tries: quiet enough at one round a second.
                return VerifyCAT(w) == 0 ? w->catFD.load() : -1;
            };
            if (reopenPort(search, [w] { return bridgeRunning(w); }) < 0)
                break;
            platLog(PLAT_LOG_INFO, "CAT: port open again, works->catFD=%d", w->catFD.load());
            DeleteErrore(w, ERR_REMOTE_CAT);
        }
    }
    ExitCAT(w);
    return nullptr;
}

int VerifyAudioBIX(Works* /*works*/) {
    FILE* p = platPopen("lsusb|grep 0d8c:01af |wc -l", "r");
    if (!p) {
        platErr("Error opening pipe.\n");
        return 0;
    }
    char line[200] = {};
    int count = 0;
    if (fgets(line, sizeof line, p))
        count = atoi(line);
    platPclose(p);
    return count;
}

int Find_Remote_Settings(Works* w) {
    const UsbIds ids = ReadUsbIds();
    // The same transport the spectrum reader will use, so that the check finds what it will open.
    const PlatUsbOps* usb = platUsb();
    libusb_context* ctx = nullptr;
    if (usb->init(&ctx) != 0)
        return 1;
    usb->set_log_level(ctx, 3);
    libusb_device** list = nullptr;
    ssize_t count = usb->get_device_list(ctx, &list);
    int result = 1;
    if (count >= 0) {
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor d{};
            if (usb->get_device_descriptor(list[i], &d) != 0) {
                result = 1;
                break;
            }
            if (d.idVendor == ids.vendor && d.idProduct == ids.productBix) {
                result = 0;
                break;
            }
        }
        usb->free_device_list(list, 1);
    }
    usb->exit(ctx);
    if (result != 0)
        return 1;
    if (VerifyCAT(w) != 0) {
        platErr("---CAT: Unable to open device %s\n", w->setup->CatPort);
        return 2;
    }
    // The bridge searches the port again when it starts; this check must not keep it open.
    int fd = w->catFD.exchange(-1);
    if (fd >= 0)
        close(fd);
    return VerifyAudioBIX(w) >= 1 ? 0 : 3;
}

int64_t cwLatencyUs(Works* w) {
    return int64_t(w->bufferChunks.load()) * w->captureChunkFrames.load() * 2500 / 120;
}

int64_t cwDueUs(const CwEvent& e, int64_t* delayUs, int64_t latencyUs) {
    const int64_t client = usOf(e.clientSec, e.clientUsec);
    if (e.key == 'T')
        *delayUs = usOf(e.localSec, e.localUsec) - client + latencyUs;
    return client + *delayUs;
}

namespace {

void setDtr(int fd, bool on) {
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
        if (on)
            lines |= TIOCM_DTR;
        else
            lines &= ~TIOCM_DTR;
        ioctl(fd, TIOCMSET, &lines);
    }
}

// Puts the transmitter of an ended session back to receive: "RX;" after a CAT key-down, the key
// line released after a "+". Returns false when the port refused the write.
bool unkeyEndedSession(int fd, bool* catKeyed, bool* dtrOn) {
    if (fd < 0)
        return true;
    bool ok = true;
    if (*catKeyed && writeAllBounded(fd, "RX;", 3) < 0) {
        platLog(PLAT_LOG_INFO, "TCP CAT RX cw error %d", errno);
        ok = false;
    }
    if (*dtrOn)
        setDtr(fd, false);
    *catKeyed = *dtrOn = false;
    return ok;
}

} // namespace

void* CW(void* arg) {
    Works* w = static_cast<Works*>(arg);
    platLog(PLAT_LOG_INFO, "CW function entered");
    // A remote restart starts this thread again: the thread it replaces ends, and the events
    // already in the ring were played (or dropped) by that one, so they are not replayed here.
    const uint32_t me = w->cwThreadStarts.fetch_add(1) + 1;
    uint32_t ends = w->wsSessionEnds.load();
    int pos = w->cwWrite.load();
    if (pos < 0 || pos >= kCwRingSize)
        pos = 0;
    int64_t delay = 0;
    // What this thread keyed and has not released yet.
    bool catKeyed = false;
    bool dtrOn = false;
    auto sessionEnded = [&] { return w->wsSessionEnds.load() != ends; };
    auto running = [&] { return w->runFlag.load() && w->cwThreadStarts.load() == me; };
    while (running()) {
        if (sessionEnded()) {
            // The events still queued belong to the operator who left; a key this thread put
            // down for them may have gone out after the session's own "RX;".
            ends = w->wsSessionEnds.load();
            pos = w->cwSessionEndPos.load();
            if (pos < 0 || pos >= kCwRingSize)
                pos = 0;
            if (!unkeyEndedSession(w->catFD.load(), &catKeyed, &dtrOn))
                return nullptr;
            continue;
        }
        if (!w->cwRing || pos == w->cwWrite.load()) {
            platSleepMs(10);
            continue;
        }
        const CwEvent e = w->cwRing[pos];
        const int64_t due = cwDueUs(e, &delay, cwLatencyUs(w));
        const int64_t waitEnd = nowUs() + kCwMaxWaitUs;
        while (running() && !sessionEnded()) {
            const int64_t now = nowUs();
            if (now >= due || now >= waitEnd)
                break;
            platSleepMs(1);
        }
        if (sessionEnded() || !running())
            continue;
        const int fd = w->catFD.load();
        // No bridge port yet (or any more): the event is dropped rather than written elsewhere.
        if (fd >= 0) {
            if (e.key == 'T' || e.key == 'R') {
                const char* cmd = e.key == 'T' ? "CI2;" : "CI0;";
                if (writeAllBounded(fd, cmd, 4) < 0) {
                    platLog(PLAT_LOG_INFO, e.key == 'T' ? "TCP CAT TX cw error %d" : "TCP CAT RX cw error %d",
                            errno);
                    return nullptr;
                }
                catKeyed = e.key == 'T';
                platSleepMs(e.key == 'T' ? 10 : 1);
            } else {
                dtrOn = e.key == '+';
                setDtr(fd, dtrOn);
            }
        }
        // A session that ended while the key went down is seen at the top of the loop, before
        // any further event; its "RX;" then follows this key-down.
        pos = (pos + 1) % kCwRingSize;
    }
    // Replaced or stopped with a key still down: nobody else knows this thread put it there.
    if (catKeyed || dtrOn)
        unkeyEndedSession(w->catFD.load(), &catKeyed, &dtrOn);
    return nullptr;
}
