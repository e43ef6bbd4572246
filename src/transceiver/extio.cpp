#include "transceiver/extio.h"

#include "core/records.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "remote/frames.h"
#include "settings/setup.h"
#include "transceiver/serialio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

constexpr int kIdleReportPolls = 1500;
// The record is zeroed once, by the first block after program start.
bool paramsSeen = false;

bool lockSerMut(Works* w) {
    if (!w->serMut)
        return false;
    for (int i = 0; i < 10; ++i) {
        if (pthread_mutex_trylock(w->serMut) == 0)
            return true;
        usleep(1000);
    }
    platLog(PLAT_LOG_ERR, "serMut mutex cannot be locked");
    return false;
}

void unlockSerMut(Works* w) {
    if (pthread_mutex_unlock(w->serMut) != 0)
        platLog(PLAT_LOG_ERR, "serMut mutex cannot be unlocked");
}

bool linkRunning(Works* w) {
    return w->runFlag.load() && setupFlag(w->setup->EnableBix) == '1';
}

// Silence or a failed read: listed and printed at most once per hold-off.
void reportTimeout(Works* w, const char* message) {
    if (w->commErrorHoldMs.load() != 0)
        return;
    if (w->ModeWorkIdx.load() == 1)
        AddErrore(w, ERR_BIX_EXTIO);
    w->commErrorHoldMs = 2000;
    platErr("%s", message);
}

// A level that keeps its last setting while the control is off: a 0 stores the previous value
// negated, or the start value when there was none.
int32_t levelRule(int32_t prev, int32_t v, int32_t start) {
    if (v >= 1)
        return v;
    int32_t r = -std::abs(prev);
    return r == 0 ? start : r;
}

// A digit byte carries one hexadecimal nibble, either as its value or as 0x30 plus it. Only the
// nibble is taken, so a corrupted byte cannot spill into the neighbouring digits.
int digit(uint8_t b) {
    return b & 0x0F;
}

int sendText(Works* w, const char* text) {
    return writeSerialPort(w->serFD.load(), text, int(strlen(text)), w);
}

// The amplifier's requests, sent between blocks.
void sendRequests(Works* w) {
    if (w->tuneTxFlags.load() & 0x04) {
        sendText(w, "RX;");
        platErr("SENT BIX RX;! (0x%x)\n", unsigned(w->tuneTxFlags.load()));
        w->tuneTxFlags.fetch_and(uint8_t(~0x04));
        w->tuneTxFlags.fetch_or(0x08);
    }
    if (w->tunePttOut.load() & 0x02) {
        sendText(w, "PT00;");
        platErr("--------------- SENT POWER PT00;!\n");
        w->tunePttOut.fetch_and(uint8_t(~0x02));
    }
    if (w->tuneTxFlags.load() & 0x20) {
        sendText(w, "TU120;TX2;");
        platErr("SENT BIX TX2;! (0x%x)\n", unsigned(w->tuneTxFlags.load()));
        w->tuneTxFlags.fetch_and(uint8_t(~0x20));
        w->tuneTxFlags.fetch_or(0x40);
    }
    const uint8_t req = w->bixTxRequest.load();
    if (req & 0x01) {
        if (!(req & 0x02)) {
            sendText(w, "RX;");
            platErr("SENT BIX RX...\n");
            w->bixTxHoldoff = 30;
            w->bixTxRequest.fetch_and(uint8_t(~0x01));
        } else if (((req & 0x10) != 0) == ((req & 0x20) != 0)) {
            sendText(w, "TU120;TX2;");
            platErr("SENT BIX TX2...\n");
            w->bixTxRequest.fetch_and(uint8_t(~0x01));
        }
    }
    if (w->tqFlags.load() & 0x01) {
        char tq[16];
        snprintf(tq, sizeof tq, "TQ%04i;", int(w->tqValue.load()));
        sendText(w, tq);
        platErr("--------------- SENT POWER TQ;! (%s)\n", tq);
        w->tqFlags.fetch_and(uint8_t(~0x01));
        w->tqFlags.fetch_or(0x02);
    }
}

int openLink(Works* w, const char* port) {
    platLog(PLAT_LOG_INFO, "Init Serial Port %s", port);
    int fd = platOpen(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        platLog(PLAT_LOG_ERR, "Unable to open device %s", port);
        AddErrore(w, ERR_PORT_OPEN);
        return -1;
    }
    const bool ok = setSerialLine(fd, B115200, 0, 1, 0);
    if (!ok) {
        close(fd);
        platLog(PLAT_LOG_ERR, "Unable to open device %s", port);
        platErr("Serial: Unable to open device %s\n", port);
        AddErrore(w, ERR_PORT_OPEN);
        return -1;
    }
    return fd;
}

} // namespace

void getParameters(ExtIoParams* copy, Works* works) {
    if (!works->params || !lockSerMut(works))
        return;
    memcpy(copy, works->params, sizeof *copy);
    unlockSerMut(works);
}

int writeSerialPort(int fd, const void* data, int n, Works* /*works*/) {
    return writeAllBounded(fd, data, n);
}

int readSerialPort(Works* w, uint8_t* buffer, int n) {
    const int fd = w->serFD.load();
    int have = 0;
    int idle = 0;
    while (have < n) {
        // A transceiver that stops in mid-block must not keep the link from seeing that it is
        // switched off or that the program closes.
        if (!linkRunning(w))
            return -1;
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) {
            if (++idle >= kIdleReportPolls)
                reportTimeout(w, "---------------------------------------TIMEOUT EXT IO 3\n");
            platSleepMs(1);
            continue;
        }
        ssize_t r = read(fd, buffer + have, size_t(n - have));
        if (r > 0)
            have += int(r);
    }
    return n;
}

int extIoLength(const uint8_t digits[4], char* hexText) {
    char text[5];
    for (int i = 0; i < 4; ++i) {
        int c = digits[3 - i];
        if (c > '9')
            c += 7;
        text[i] = char(c);
    }
    text[4] = 0;
    if (hexText)
        memcpy(hexText, text, 5);
    // Digits outside '0'..'?' are not hexadecimal: such a block has no length we can trust.
    int len = 0;
    for (int i = 0; i < 4; ++i) {
        int c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            return -1;
        len = len * 16 + v;
    }
    if (len > kExtIoMaxPayload) {
        platErr("----------> 3SERIAL : ERROR dataLength %d   %s!!!!!!\n", len, text);
        len = kExtIoMaxPayload;
    }
    return len;
}

int decodeCmdParameters(Works* works, char* lengthDigits, uint8_t* kind) {
    uint8_t head[5];
    if (readSerialPort(works, head, 5) < 0)
        return -1;
    *kind = head[0];
    return extIoLength(head + 1, lengthDigits);
}

void storeFFT(Works* works, int n, const uint8_t* payload) {
    if (!works->spectrumRec || !works->spectrumRec->data || !lockSerMut(works))
        return;
    for (int i = 85; i <= 938 && i < n; ++i)
        works->spectrumRec->data[i - 85] = float(payload[i]) - 192.0f;
    unlockSerMut(works);
}

namespace {

// A few fields are read without the lock by paths that cannot wait for it (the audio and USB
// callbacks, the refresh's PTT check): those are stored as atomics, and so is the first clear.
void storeShared(int32_t& field, int32_t v) {
    std::atomic_ref<int32_t>(field).store(v, std::memory_order_relaxed);
}

void clearParameters(ExtIoParams* p) {
    static_assert(std::is_standard_layout_v<ExtIoParams> && sizeof(ExtIoParams) % sizeof(int32_t) == 0,
                  "the parameter record is int32_t fields only");
    int32_t* f = reinterpret_cast<int32_t*>(p);
    for (size_t i = 0; i < sizeof *p / sizeof *f; ++i)
        storeShared(f[i], 0);
}

} // namespace

void decodeParameters(ExtIoParams* p, bool first, int n, const uint8_t* b, Works* w) {
    if (first)
        clearParameters(p);
    if (n < 1)
        return;
    p->hdrFlag6 = (b[0] >> 6) & 1;
    p->vfoBActive = (b[0] >> 5) & 1;
    p->freqIsVfoB = (b[0] >> 4) & 1;
    p->memMode = b[0] & 1;
    p->mode2 = (b[0] >> 2) & 3;
    if (n < 9)
        return; // the frequency is not all there
    uint32_t f = 0;
    for (int i = 1; i <= 8; ++i)
        f = (f << 4) | uint32_t(digit(b[i]));
    p->blockFreqHz = int32_t(f);
    int32_t active;
    if (p->memMode) {
        p->memFreqHz = p->blockFreqHz;
        active = p->memFreqHz;
    } else {
        (p->freqIsVfoB ? p->vfoBFreqHz : p->vfoAFreqHz) = p->blockFreqHz;
        active = p->vfoBActive ? p->vfoBFreqHz : p->vfoAFreqHz;
    }
    p->curFreqHz = active;
    p->prevRxFreqHz = p->rxFreqHz;
    p->rxFreqHz = p->curFreqHz;

    if (n > 9 && (b[9] & 0x80)) {
        p->bixTx = (b[9] >> 6) & 1;
        p->txOnVfoB = (b[9] >> 5) & 1;
        p->flag9b4 = (b[9] >> 4) & 1;
        p->modeCode = b[9] & 0x0F;
        (p->freqIsVfoB ? p->modeVfoB : p->modeVfoA) = p->modeCode;
        p->modeCur = p->vfoBActive ? p->modeVfoB : p->modeVfoA;
    }
    if (n > 10 && (b[10] & 0xC0) == 0x40) {
        p->volumeSel = (b[10] >> 4) & 3;
        p->sign10b3 = (b[10] & 0x08) ? -1 : 1;
        p->sign10b2 = (b[10] & 0x04) ? -1 : 1;
        p->sign10b1 = (b[10] & 0x02) ? -1 : 1;
        storeShared(p->audioOn, (b[10] & 0x01) ? 1 : -1);
        if (p->audioOn == -1 && w) {
            w->playPrebuffer = -w->bufferChunks.load();
            w->playWriteSlot = 0;
            w->playReadPos = 0;
            w->playStarted = 0;
        }
    }
    if (p->txOnVfoB)
        p->curFreqHz = p->vfoBFreqHz;
    if (n > 11 && (b[11] & 0xC0) == 0x40) {
        p->squelch = levelRule(p->squelch, b[11] & 0x0F, -1);
        p->antIn = (b[11] >> 5) & 1;
        storeShared(p->pttOut, (b[11] >> 4) & 1);
    }
    if (n > 13 && (b[12] & 0x80) && (b[13] & 0xC0) == 0x40) {
        p->flag12b2 = (b[12] >> 2) & 1;
        p->level12a = levelRule(p->level12a, b[12] & 0x03, 0);
        p->level12b = levelRule(p->level12b, (b[12] >> 3) & 0x0F, 0);
        p->flag13b5 = (b[13] >> 5) & 1;
        p->flag13b4 = (b[13] >> 4) & 1;
        p->level13 = levelRule(p->level13, b[13] & 0x0F, 0);
        p->filterSel = p->flag12b2 ? (b[13] & 0x0F) + 5 : ((b[12] >> 3) & 0x0F) + 1;
    }
    if (n > 14 && (b[14] >> 4) == 3)
        p->nrLevel = levelRule(p->nrLevel, b[14] & 0x0F, -1);
    if (n > 15 && (b[15] >> 4) == 3)
        p->nbLevel = levelRule(p->nbLevel, b[15] & 0x0F, -1);
    if (n > 19 && (b[16] & 0xE0) == 0x60 && (b[17] & 0xE0) == 0x60 && (b[19] & 0xE0) == 0x60 &&
        (b[18] >> 4) == 3) {
        p->filt1 = (b[16] & 0x1F) + 1;
        p->filt2 = (b[17] & 0x1F) + 1;
        p->filt3 = (b[18] & 0x0F) + 1;
        p->filt4 = ((b[19] >> 2) & 0x07) + 1;
        p->filt5 = (b[19] & 0x03) + 1;
    }
    if (n > 20 && (b[20] & 0xC0) == 0x40) {
        p->attOn = levelRule(p->attOn, (b[20] >> 4) & 1, -1);
        storeShared(p->lpOn, levelRule(p->lpOn, (b[20] >> 3) & 1, -1));
        p->anLevel = levelRule(p->anLevel, (b[20] >> 1) & 3, -1);
        p->flag20b0 = (b[20] & 1) ? 1 : -1;
    }
    if (n > 21)
        p->level21 = int32_t(b[21]) - 211;
    if (n > 22) {
        const int32_t v = b[22] & 0x7F;
        if (p->volumeSel == 0)
            p->volume = levelRule(p->volume, v, 50);
        else if (p->volumeSel == 1)
            p->volumeAux = levelRule(p->volumeAux, v, 50);
        else
            p->volumeSide = levelRule(p->volumeSide, v, 5);
    }
    if (n > 25)
        p->modeOffsetHz = (digit(b[23]) << 8) | (digit(b[24]) << 4) | digit(b[25]);
    if (n > 30) {
        // The leading digit is signed: 8 .. F stand for -8 .. -1.
        const int first = digit(b[26]);
        int32_t v = first > 7 ? first - 16 : first;
        for (int i = 27; i <= 30; ++i)
            v = v * 16 + digit(b[i]);
        p->shiftHz = v;
    }
}

void storeParameters(Works* works, int n, const uint8_t* payload) {
    if (!works->params || !lockSerMut(works))
        return;
    decodeParameters(works->params, !paramsSeen, n, payload, works);
    paramsSeen = true;
    unlockSerMut(works);
}

int remoteLineStart(const ExtIoParams* p) {
    float x = 0;
    if (p->modeCur == 4)
        x = float(p->modeOffsetHz * -0.005333);
    else if (p->modeCur == 6)
        x = float(p->modeOffsetHz * 0.005333);
    x = float(x + p->shiftHz * 0.005333);
    x = x + 85;
    float s = x < 0 ? x + 1024 : x;
    int start = int(s);
    // A shift wider than the whole panorama would index before the line: wrap it onto it.
    if (start < 0)
        start = ((start % kExtIoLineBins) + kExtIoLineBins) % kExtIoLineBins;
    return start;
}

int remoteSpectrumLine(const ExtIoParams* p, const uint8_t* payload, int n, uint8_t* out) {
    const int start = remoteLineStart(p);
    // Bins past a short line count as the cleared buffer they are read from.
    auto bin = [&](int i) { return i < n ? payload[i] : uint8_t(0); };
    for (int k = 0; k < kExtIoLineBins; ++k)
        out[k] = start >= kExtIoLineBins ? bin(k) : bin((start + k) % kExtIoLineBins);
    // A line is never longer than the panorama, whatever length its block declared.
    const int bins = n < kExtIoLineBins ? n : kExtIoLineBins;
    return bins > 170 ? bins - 170 : 0;
}

void* Serial(void* arg) {
    Works* w = static_cast<Works*>(arg);
    const char* port = w->setup->SerPort;
    int fd = openLink(w, port);
    if (fd < 0)
        return nullptr;
    w->serFD = fd;
    platLog(PLAT_LOG_INFO, "OK works->serFD=%d (%s)", fd, port);
    platErr("------------------ OK works->serFD=%d (%s)\n", fd, port);

    // Room for the largest payload even when the declared length is cut.
    static uint8_t payload[2000];
    static uint8_t line[kExtIoLineBins];
    int state = 0;
    int idle = 0;
    uint8_t blockType = 255;
    uint8_t kind = 0;
    int length = 0;
    while (linkRunning(w)) {
        if (state == 0) {
            int avail = 0;
            if (ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) {
                if (++idle >= kIdleReportPolls) {
                    reportTimeout(w, "---------------------------------------TIMEOUT EXT IO 1\n");
                    idle = 0;
                }
                platSleepMs(1);
                continue;
            }
            uint8_t b = 0;
            ssize_t r = read(fd, &b, 1);
            if (r != 1) {
                platLog(PLAT_LOG_ERR, "error %d", int(r));
                reportTimeout(w, "---------------------------------------TIMEOUT EXT IO 2\n");
                platSleepMs(1);
                continue;
            }
            idle = 0;
            if (b <= 14) {
                blockType = b;
                char digits[5];
                length = decodeCmdParameters(w, digits, &kind);
                if (length >= 0)
                    state = 1;
            }
            continue;
        }
        state = 0;
        if (blockType == 0 && kind == '0') {
            memset(payload, 0, sizeof payload);
            if (readSerialPort(w, payload, length) < 0)
                continue;
            storeFFT(w, length, payload);
            if (setupFlag(w->setup->FFTsource) == '0') {
                int send = remoteSpectrumLine(w->params, payload, length, line);
                if (send > 0 && w->wsConnected.load())
                    sendWebSockSerSpectrFrame(w, line, send);
            }
        } else if (blockType == 1 && kind == '1') {
            memset(payload, 0, sizeof payload);
            if (readSerialPort(w, payload, length) < 0)
                continue;
            storeParameters(w, length, payload);
            if (w->wsConnected.load())
                sendWebSockSerParFrame(w, payload, length);
        } else if (blockType > 1) {
            platLog(PLAT_LOG_ERR, "Error3");
        }
        sendRequests(w);
    }
    platErr("---------------------------------------Serial EXIT %x\n", unsigned(w->setup->EnableBix));
    w->serFD = -1;
    close(fd);
    return nullptr;
}
