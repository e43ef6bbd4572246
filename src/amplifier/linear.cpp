#include "amplifier/linear.h"

#include "amplifier/decode.h"
#include "core/tuneword.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "platform/serialport.h"
#include "services/cmdqueue.h"
#include "settings/setup.h"
#include "settings/tunemem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

std::atomic<int> counterrortimeout{0};
std::atomic<int> linearStaleDrops{0};
std::atomic<int> linearStaleBytes{0};

namespace {

constexpr int kRxMax = 500;
// Counted from the last send, not from the last byte, so a stream of noise cannot put off the
// retry.
constexpr int kSilenceMs = 1500;
// Longest single wait of the link thread, so that it notices the end of the program quickly.
constexpr int kWaitSliceMs = 200;
constexpr int kWriteGiveUpMs = 200;

std::atomic<int64_t> lastSendMs{0};

bool linkRunning(Works* w) {
    // Read afresh on every pass, so switching the link off in the settings ends the thread as well
    // as the end of the program does.
    return w->runFlag.load() != 0 && w->setup && setupFlag(w->setup->EnableLinear) == '1';
}

// Sleeps up to ms, in slices, returning early when the link is to end.
void waitWhileRunning(Works* w, int ms) {
    int64_t end = platMonotonicMs() + ms;
    for (;;) {
        int64_t left = end - platMonotonicMs();
        if (left <= 0 || !linkRunning(w))
            return;
        platSleepMs(int(left < kWaitSliceMs ? left : kWaitSliceMs));
    }
}

void portFailure(Works* w, const char* what, const char* port) {
    platLog(PLAT_LOG_ERR, "%s %s", what, port);
    platErr("%s %s", what, port);
    char text[sizeof w->portErrorText];
    snprintf(text, sizeof text, "Linear: %s %s", what, port);
    showPortError(w, 1, text);
}

// Sends a command text, recording its letters (the first two characters) first.
void sendText(Works* w, int cmd, const char* text) {
    // Recorded before the write, so that even a send that fails is repeated as this command.
    LastCmdSent(w, text[0], text[1], cmd);
    writeLinearPort(w->linFD.load(), text, int(strlen(text)), w);
}

// Bytes read from the port and not yet consumed, and the frame being assembled.
struct LinkRx {
    // Starts with the two CRC digits; one extra place is kept for the terminator.
    char frame[kRxMax + 1];
    int len;
    // Can hold bytes beyond the ';' of a finished frame. They stay here through decoding and
    // sending until the link listens again.
    char pending[256];
    int pendHead;
    int pendLen;
};

// A frame has ended with ';': drop noise, check the CRC, hand a good frame on for decoding.
void frameComplete(Works* w, LinkRx& rx) {
    if (rx.len < 3) {
        rx.len = 0;
        return;
    }
    rx.frame[rx.len] = 0;
    char crc[3];
    snprintf(crc, sizeof crc, "%02X", Sys_Crc8Calculation(rx.frame + 2, rx.len - 2));
    if (crc[0] == rx.frame[0] && crc[1] == rx.frame[1]) {
        // Two digits and ";" alone carry no answer; keep listening for one.
        if (rx.len - 2 < 3)
            rx.len = 0;
        else
            linearProcessStatus = LIN_STATE_DECODE;
        return;
    }
    platErr("**** CHK ERROR!! %s %s\n", crc, rx.frame);
    rx.len = 0;
    // A line that spoils every answer must end in a communication error, as silence does.
    GestRetrayCMD(w);
    platSleepMs(20);
}

void assemble(Works* w, LinkRx& rx);

int openLinearPort(const char* port, bool* configured);

// The port went away (unplugged, its other end closed; `report` shows that on the screen), or
// was never there: opened again about once a second while the link runs. The command in flight
// is sent again on the new port.
void portLost(Works* w, LinkRx& rx, bool report) {
    const char* port = w->setup ? w->setup->LinPort : "/dev/ttyAMA0";
    int fd = w->linFD.exchange(-1);
    if (fd >= 0)
        close(fd);
    rx.len = 0;
    rx.pendLen = 0;
    if (report)
        portFailure(w, "Lost device", port);
    fd = reopenPort(
        [port] {
            bool configured = false;
            const int fd = openLinearPort(port, &configured);
            if (fd >= 0 && !configured) {
                close(fd);
                return -1;
            }
            return fd;
        },
        [w] { return linkRunning(w); });
    if (fd < 0)
        return;
    w->linFD = fd;
    platLog(PLAT_LOG_INFO, "Linear: port %s open again", port);
    platErr("OK works->linFD=%d (%s) stato:%d\n", fd, port, linearProcessStatus.load());
    clearPortError(w, 1);
    w->retryCount = 0;
    linearProcessStatus = w->lastCmdIdx.load();
}

// Waits for answer bytes and assembles the frame; on silence or a read error, the retry path.
void receiveStep(Works* w, LinkRx& rx) {
    if (rx.pendLen == 0) {
        int64_t elapsed = platMonotonicMs() - lastSendMs.load();
        counterrortimeout = int(elapsed);
        if (elapsed >= kSilenceMs) {
            GestRetrayCMD(w);
            return;
        }
        int timeout = int(kSilenceMs - elapsed);
        if (timeout > kWaitSliceMs)
            timeout = kWaitSliceMs;
        int fd = w->linFD.load();
        if (fd < 0) {
            // Not there at start: the port is looked for again, with the error text as it is.
            portLost(w, rx, false);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) {
            portLost(w, rx, true);
            return;
        }
        if (r <= 0)
            return;
        // A port whose other end is gone reports a hang-up at once and for ever, and a terminal
        // that was hung up refuses the byte count: only opening the device again brings it back.
        int avail = 0;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) || ioctl(fd, FIONREAD, &avail) != 0) {
            portLost(w, rx, true);
            return;
        }
        if (avail <= 0)
            return;
        ssize_t n = read(fd, rx.pending, avail < int(sizeof rx.pending) ? size_t(avail) : sizeof rx.pending);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            portLost(w, rx, true);
            return;
        }
        rx.pendHead = 0;
        rx.pendLen = int(n);
    }
    assemble(w, rx);
}

// Moves pending bytes into the frame until a frame is complete or the bytes run out.
void assemble(Works* w, LinkRx& rx) {
    while (rx.pendLen > 0 && linearProcessStatus.load() == LIN_STATE_RECEIVE) {
        char c = rx.pending[rx.pendHead++];
        rx.pendLen--;
        if (rx.len > kRxMax - 1) {
            rx.len = 0;
            platErr("<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)\n");
        }
        rx.frame[rx.len++] = c;
        if (c == ';')
            frameComplete(w, rx);
    }
}

void decodeFrame(Works* w, LinkRx& rx) {
    char text[kRxMax + 1];
    int n = rx.len - 2;
    memcpy(text, rx.frame + 2, size_t(n));
    text[n] = 0;
    rx.len = 0;
    // The decoder chooses the next state; one it ignores leaves the link listening.
    linearProcessStatus = LIN_STATE_RECEIVE;
    // An answer to some other command (a late one, one nobody asked for) would put every later
    // answer one command off. A refusal stands for the command sent, whatever its letters.
    char l1 = w->lastCmdChar1.load(), l2 = w->lastCmdChar2.load();
    bool refusal = text[2] == '?' || text[2] == '!' || text[2] == '&';
    if (!refusal && (text[0] != l1 || text[1] != l2)) {
        platErr("amplifier answer %s does not answer %c%c, dropped\n", text, l1, l2);
        GestRetrayCMD(w);
        platSleepMs(20);
        return;
    }
    DecodeCatCmd(w, text, n);
}

// Whatever is waiting when a command is about to go out answers an earlier one, or is noise:
// thrown away, with the part of a frame already taken in, so the next answer read is this
// command's.
void dropStaleInput(Works* w, LinkRx& rx) {
    int dropped = rx.len + rx.pendLen;
    rx.len = 0;
    rx.pendLen = 0;
    int fd = w->linFD.load();
    char buf[512];
    // Bounded, so that a line that never stops talking cannot hold the link here.
    for (int i = 0; fd >= 0 && i < 64; i++) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        dropped += int(n);
    }
    if (dropped == 0)
        return;
    linearStaleDrops++;
    linearStaleBytes += dropped;
    platErr("amplifier link: %d bytes waiting before command %d dropped\n", dropped,
            linearProcessStatus.load());
}

} // namespace

uint8_t Sys_Crc8Calculation(const char* data, int length) {
    // Bits are taken lowest first, with 0x8C as the reflected polynomial and zero as the start
    // value. The single byte 0x01 gives 0x5E, and empty data gives 0.
    uint8_t crc = 0;
    for (int i = 0; i < length; i++) {
        crc ^= uint8_t(data[i]);
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
    }
    return crc;
}

int writeLinearPort(int fd, const char* text, int length, Works*) {
    char crc[3];
    snprintf(crc, sizeof crc, "%02x", Sys_Crc8Calculation(text, length));
    std::string frame = std::string(crc) + std::string(text, size_t(length));
    size_t off = 0;
    ssize_t last = -1;
    // One deadline for the whole frame, however many partial writes it takes.
    int64_t giveUp = platMonotonicMs() + kWriteGiveUpMs;
    while (off < frame.size()) {
        last = write(fd, frame.data() + off, frame.size() - off);
        if (last > 0) {
            // The port is non-blocking and may take only part of the frame; the loop goes on with
            // the rest.
            off += size_t(last);
            continue;
        }
        if (last < 0 && errno == EINTR)
            continue;
        int64_t left = giveUp - platMonotonicMs();
        if (last < 0 && errno == EAGAIN && left > 0) {
            // The output buffer is full: wait for room, but no longer than what is left of the
            // deadline.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, int(left));
            continue;
        }
        // The port does not take the frame: the missing answer leads to a retry.
        break;
    }
    // The clock restarts even when the write failed; the silence that follows then brings the
    // retry.
    counterrortimeout = 0;
    lastSendMs = platMonotonicMs();
    // The result of the last write call, not the total: after a partial write it is the size of
    // the rest, and after a failure -1 or 0.
    return int(last);
}

namespace {

// Opens the port and sets the line; *configured tells whether the line could be set. -1 when the
// port cannot be opened.
int openLinearPort(const char* port, bool* configured) {
    int fd = platOpen(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    tcflush(fd, TCIFLUSH);
    termios tio{};
    bool ok = tcgetattr(fd, &tio) == 0;
    if (ok) {
        tio.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
        tio.c_iflag = IGNPAR;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 5;
        ok = cfsetispeed(&tio, B115200) == 0 && cfsetospeed(&tio, B115200) == 0 &&
             tcsetattr(fd, TCSANOW, &tio) == 0;
    }
    *configured = ok;
    return fd;
}

} // namespace

int OpenLinear(Works* w) {
    const char* port = w->setup ? w->setup->LinPort : "/dev/ttyAMA0";
    platLog(PLAT_LOG_INFO, "Init Linear Port %s", port);
    bool ok = false;
    int fd = openLinearPort(port, &ok);
    if (fd < 0) {
        w->linFD = -1;
        portFailure(w, "Unable to open device", port);
        return -1;
    }
    w->linFD = fd;
    if (!ok) {
        portFailure(w, "Unable to set comm port", port);
        return fd;
    }
    platErr("OK works->linFD=%d (%s) stato:%d\n", fd, port, linearProcessStatus.load());
    platLog(PLAT_LOG_INFO, "OK works->linFD=%d (%s)", fd, port);
    return fd;
}

void SetAttenuatorCMD(Works* w, int value, int command) {
    char text[8];
    // The two bits become two digits, higher one first: 2 gives "AT10;" and 3 gives "AT11;".
    snprintf(text, sizeof text, "AT%d%d;", (value >> 1) & 1, value & 1);
    sendText(w, command, text);
    linearProcessStatus = LIN_STATE_RECEIVE;
    platErr("................AT>> %s\n", text);
}

void SendLinearCmd(Works* w, int cmd) {
    char text[64];
    linearProcessStatus = LIN_STATE_RECEIVE;
    switch (cmd) {
    case LIN_VERSION:
        sendText(w, cmd, "VSM;");
        break;
    case LIN_STATUS:
        sendText(w, cmd, "ST;");
        break;
    case LIN_ANTENNA:
        if (w->antennaIdx.load() < 0 || w->antennaIdx.load() > 2) {
            platLog(PLAT_LOG_ERR, "antenna %d does not exist, antenna 1 selected", w->antennaIdx.load() + 1);
            w->antennaIdx = 0;
        }
        snprintf(text, sizeof text, "SA%d;", w->antennaIdx.load() + 1);
        sendText(w, cmd, text);
        break;
    case LIN_FREQ_READ:
        sendText(w, cmd, "FM;");
        break;
    case LIN_FREQ:
        snprintf(text, sizeof text, "FA%011lu;", (unsigned long)(uint32_t)w->freqHz.load());
        sendText(w, cmd, text);
        break;
    case LIN_TUNER_READ:
        sendText(w, cmd, "MT;");
        break;
    case LIN_TUNER:
        snprintf(text, sizeof text, "MT1%08X;", w->tuneWord.load());
        sendText(w, cmd, text);
        w->tuneBypass = (w->tuneWord.load() >> 16) & 1;
        break;
    case LIN_FREQ_SENSE:
        snprintf(text, sizeof text, "FS%01d%04d;", int(w->freqSensIn.load()), w->freqPeriodTime.load() / 10);
        sendText(w, cmd, text);
        break;
    case LIN_CLEAR_PROT:
        sendText(w, cmd, "CPFFFF;");
        break;
    case LIN_ATT:
        SetAttenuatorCMD(w, w->attenuator.load(), cmd);
        break;
    case LIN_ATT_TUNE:
        SetAttenuatorCMD(w, w->attenuatorTune.load(), cmd);
        break;
    case LIN_ATT_MAX:
        SetAttenuatorCMD(w, 3, cmd);
        break;
    case LIN_PROT_OFF:
        sendText(w, cmd, "MP0;");
        break;
    case LIN_PROT_ON:
        sendText(w, cmd, "MP1;");
        break;
    case LIN_BYPASS_OFF:
        sendText(w, cmd, "AB0;");
        w->bypassCmd = 0;
        platErr(">> AB0;\n");
        break;
    case LIN_BYPASS_ON:
        sendText(w, cmd, "AB1;");
        w->bypassCmd = 1;
        w->attenuatorReq = 4;
        platErr(">> AB1;\n");
        break;
    case LIN_ANT_IN:
        snprintf(text, sizeof text, "AN%d;", w->antennaIn.load());
        sendText(w, cmd, text);
        platErr(">> %s\n", text);
        break;
    case LIN_THRESHOLDS: {
        // Four digits each: a value beyond the detectors' 12 bits would shift every later field.
        auto adc = [](std::atomic<int32_t>& v, int def, const char* name) {
            if (v.load() < 0 || v.load() > 4095) {
                platLog(PLAT_LOG_ERR, "threshold %s %d out of range, %d sent", name, v.load(), def);
                v = def;
            }
            return int(v.load());
        };
        const int pwin = adc(w->thrPwinAdc, 4095, "PWIN"), fwd = adc(w->thrFwdAdc, 4095, "FWD"),
                  refl = adc(w->thrReflAdc, 1500, "REFL"), cur = adc(w->thrCurrentAdc, 3700, "CURRENT");
        snprintf(text, sizeof text, "TS%04d%04d%04d%04d;", pwin, fwd, refl, cur);
        sendText(w, cmd, text);
        break;
    }
    case LIN_FAN:
        snprintf(text, sizeof text, w->FANmode.load() == 0 ? "FN1%03d;" : "FN2%03d;", w->fanPercent.load());
        sendText(w, cmd, text);
        w->fanPercentSent = w->fanPercent.load();
        w->fanCmdPending = 0;
        platErr(">> ++++FAN SET :  %s\n", text);
        break;
    case LIN_PROT_PARAMS:
        snprintf(text, sizeof text, "PS%04d%04d%04d%04d;", w->psPar1.load(), w->psPar2.load(),
                 w->psPar3.load(), w->psPar4.load());
        sendText(w, cmd, text);
        platErr(">> %s\n", text);
        break;
    case LIN_TUNER_MEM:
        WaitSemaforoTuneval(w);
        LoadTuneFromMEM(w, w->antennaIdx.load());
        w->tuneBypass = 0;
        snprintf(text, sizeof text, "MT1%08X;", w->tuneWord.load());
        sendText(w, cmd, text);
        StopSemaforoTuneval(w);
        break;
    case LIN_FILTER:
        snprintf(text, sizeof text, "SF30000%02x;", unsigned(w->filterMask.load()));
        sendText(w, cmd, text);
        platErr(">> %s\n", text);
        break;
    case LIN_RESET_STOP:
        sendText(w, cmd, "MR1;");
        linearProcessStatus = LIN_STATE_STOPPED;
        break;
    case LIN_RESET_READ:
        sendText(w, cmd, "MR0;");
        break;
    case LIN_GENERIC:
        snprintf(text, sizeof text, "GM%04d%04d;", w->gmPar1.load(), w->gmPar2.load());
        sendText(w, cmd, text);
        platErr(">> %s\n", text);
        break;
    case LIN_SETTINGS_READ:
        sendText(w, cmd, "GS;");
        platErr(">>r: %s\n", "GS;");
        break;
    case LIN_SETTINGS:
        // The flag says whether the amplifier measures the frequency itself; an empty or one-character
        // text (no settings answer yet) is sent as it is rather than given a stray byte.
        // The character is a hex digit and the flag its bit 1: set on the character's code, '9'
        // became ';', the frame's end, inside the payload. Anything but a hex digit stays as it is.
        if (strlen(w->generalSettings) >= 2) {
            const char c = w->generalSettings[1];
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
            if (v >= 0)
                w->generalSettings[1] = "0123456789ABCDEF"[w->ModeWorkIdx.load() == 0 ? (v | 0x02) : (v & ~0x02)];
        }
        snprintf(text, sizeof text, "GS%s;", w->generalSettings);
        sendText(w, cmd, text);
        break;
    case LIN_EEPROM0:
        sendText(w, cmd, "ER0000;");
        break;
    case LIN_EEPROM1:
        sendText(w, cmd, "ER0001;");
        break;
    case LIN_EEPROM2:
        sendText(w, cmd, "ER0002;");
        break;
    case LIN_TUNER_BYPASS:
        WaitSemaforoTuneval(w);
        w->tuneBypass = 1;
        w->tuneWord = (w->tuneWord.load() | 0x00010000u) & ~(0x00040000u | 0x00800000u);
        snprintf(text, sizeof text, "MT1%08X;", w->tuneWord.load());
        sendText(w, cmd, text);
        StopSemaforoTuneval(w);
        break;
    case LIN_TUNER_DEFAULT:
        WaitSemaforoTuneval(w);
        w->tuneBypass = 0;
        w->tuneC = 0;
        w->tuneL = 0;
        w->tuneWord = 0x00800000u;
        snprintf(text, sizeof text, "MT1%08X;", w->tuneWord.load());
        sendText(w, cmd, text);
        StopSemaforoTuneval(w);
        platErr(">>WR MEM TUNE_DEFAULT: %s\n", text);
        break;
    case LIN_FAN_CPU:
        snprintf(text, sizeof text, "FN1%03d;", w->cpuFanPercent.load());
        sendText(w, cmd, text);
        w->fanPercentSent = w->cpuFanPercent.load();
        w->fanCmdPending = 0;
        platErr(">>CPU %s\n", text);
        break;
    case LIN_MULTIPLIER:
        snprintf(text, sizeof text, "CM%01.09f;", w->powerMultiplier.load());
        sendText(w, cmd, text);
        platErr("--------------------------------------------- MOLTIPLICATORE %s \n", text);
        break;
    case LIN_EEPROM3:
        sendText(w, cmd, "ER0003;");
        break;
    case LIN_TUNER_BYPASS0:
        WaitSemaforoTuneval(w);
        w->tuneBypass = 1;
        w->tuneC = 0;
        w->tuneL = 0;
        w->tuneWord = 0x00010000u;
        snprintf(text, sizeof text, "MT1%08X;", w->tuneWord.load());
        sendText(w, cmd, text);
        StopSemaforoTuneval(w);
        break;
    default:
        // Only numbers of the table reach the ring; anything else would leave the link stuck.
        platLog(PLAT_LOG_ERR, "amplifier command %d does not exist, back to the status poll", cmd);
        linearProcessStatus = LIN_STATUS;
        break;
    }
}

int linearReceiveBytes(Works* w, const char* bytes, int length) {
    LinkRx rx{};
    int decoded = 0;
    int at = 0;
    linearProcessStatus = LIN_STATE_RECEIVE;
    while (at < length || rx.pendLen > 0) {
        if (rx.pendLen == 0) {
            int n = length - at < int(sizeof rx.pending) ? length - at : int(sizeof rx.pending);
            memcpy(rx.pending, bytes + at, size_t(n));
            at += n;
            rx.pendHead = 0;
            rx.pendLen = n;
        }
        assemble(w, rx);
        if (linearProcessStatus.load() == LIN_STATE_DECODE) {
            decodeFrame(w, rx);
            ++decoded;
        }
        // Whatever the answer chose next, the following bytes are read as the next answer.
        linearProcessStatus = LIN_STATE_RECEIVE;
    }
    return decoded;
}

void* Linear(void* arg) {
    Works* w = static_cast<Works*>(arg);
    LinkRx rx{};
    linearProcessStatus = LIN_STATUS;
    lastSendMs = platMonotonicMs();
    OpenLinear(w);
    while (linkRunning(w)) {
        int st = linearProcessStatus.load();
        if (st == LIN_STATE_RECEIVE)
            receiveStep(w, rx);
        else if (st == LIN_STATE_DECODE)
            decodeFrame(w, rx);
        else if (st == LIN_STATE_STOPPED)
            waitWhileRunning(w, 1000);
        else {
            dropStaleInput(w, rx);
            SendLinearCmd(w, st);
        }
    }
    int fd = w->linFD.exchange(-1);
    if (fd >= 0)
        close(fd);
    return nullptr;
}
