#include "transceiver/extio.h"

#include "core/records.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "remote/frames.h"
#include "settings/setup.h"
#include "transceiver/serialio.h"
#include "transceiver/trxfreq.h"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

constexpr int kIdleReportMs = 1500;
// Longest single wait, so that the link notices quickly that it is switched off.
constexpr int kSliceMs = 50;
// The record is zeroed once, by the first block after program start.
bool paramsSeen = false;
FreqGate extIoGate;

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

ReaderGeneration linkThreads;
thread_local unsigned linkThreadMine = 0;

bool linkRunning(Works* w) {
    return !linkThreads.replaced(linkThreadMine) && w->runFlag.load() && setupFlag(w->setup->EnableBix) == '1';
}

// Silence or a failed read: listed and printed at most once per hold-off.
// The warning is listed again for as long as the silence lasts (an acknowledged one comes back);
// the message, when there is one, is logged.
void reportTimeout(Works* w, const char* message) {
    if (w->commErrorHoldMs.load() != 0)
        return;
    if (w->ModeWorkIdx.load() == 1)
        AddErrore(w, ERR_BIX_EXTIO);
    w->commErrorHoldMs = 2000;
    if (message)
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

// The port opened and set up, or -1.
int openLinkPort(const char* port) {
    int fd = platOpen(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!setSerialLine(fd, B115200, 0, 1, 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int openLink(Works* w, const char* port) {
    platLog(PLAT_LOG_INFO, "Init Serial Port %s", port);
    const int fd = openLinkPort(port);
    if (fd < 0) {
        platLog(PLAT_LOG_ERR, "Unable to open device %s", port);
        platErr("Serial: Unable to open device %s\n", port);
        AddErrore(w, ERR_PORT_OPEN);
    }
    return fd;
}

// The port went away: the EXT IO warning is listed (again after the recovery took it) until the
// port opens again, about once a second while the link runs. Returns the descriptor, or -1 when
// the link was stopped first.
int reopenLink(Works* w, const char* port) {
    platLog(PLAT_LOG_ERR, "EXT IO: lost port %s", port);
    platErr("EXT IO: lost port %s\n", port);
    auto open = [w, port] {
        const int fd = openLinkPort(port);
        if (fd < 0 && w->ModeWorkIdx.load() == 1)
            AddErrore(w, ERR_BIX_EXTIO);
        return fd;
    };
    if (w->ModeWorkIdx.load() == 1)
        AddErrore(w, ERR_BIX_EXTIO);
    const int fd = reopenPort(open, [w] { return linkRunning(w); });
    if (fd >= 0) {
        platLog(PLAT_LOG_INFO, "EXT IO: port %s open again", port);
        DeleteErrore(w, ERR_BIX_EXTIO);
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
    int64_t lastByteMs = platMonotonicMs();
    while (have < n) {
        // A transceiver that stops in mid-block must not keep the link from seeing that it is
        // switched off or that the program closes.
        if (!linkRunning(w))
            return kExtIoStopped;
        const int64_t quiet = platMonotonicMs() - lastByteMs;
        if (quiet > kExtIoBlockGapMs)
            return kExtIoCut;
        const int left = int(kExtIoBlockGapMs - quiet) + 1;
        const int r = waitPortInput(fd, left < kSliceMs ? left : kSliceMs);
        if (r == PORT_GONE)
            return kExtIoGone;
        if (r == PORT_QUIET)
            continue;
        const int got = readPortInput(fd, buffer + have, n - have);
        if (got < 0)
            return kExtIoGone;
        if (got > 0) {
            have += got;
            lastByteMs = platMonotonicMs();
        }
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
    const int r = readSerialPort(works, head, 5);
    if (r < 0)
        return r;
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

uint32_t blockFrequency(int n, const uint8_t* b) {
    uint32_t f = 0;
    for (int i = 1; i <= 8 && i < n; ++i)
        f = (f << 4) | uint32_t(digit(b[i]));
    return f;
}

void decodeParameters(ExtIoParams* p, bool first, int n, const uint8_t* b, Works* w) {
    if (first)
        clearParameters(p);
    if (n < 1)
        return;
    // A frequency no band can hold (a top digit of 8 or more would even read as negative) comes
    // from a block spoilt on the line: none of the block is believed.
    if (n >= 9 && !trxFreqUsable(&extIoGate, "EXT IO", blockFrequency(n, b)))
        return;
    p->hdrFlag6 = (b[0] >> 6) & 1;
    p->vfoBActive = (b[0] >> 5) & 1;
    p->freqIsVfoB = (b[0] >> 4) & 1;
    p->memMode = b[0] & 1;
    p->mode2 = (b[0] >> 2) & 3;
    if (n < 9)
        return; // the frequency is not all there
    p->blockFreqHz = int32_t(blockFrequency(n, b));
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

namespace {

// The link's reading state between blocks.
struct LinkRead {
    int idleMs = 0;
    int64_t quietSinceMs = 0;
    // Start of the silence that is being reported, or -1. A transceiver that is off for hours
    // would otherwise fill the card's log with the same line every few seconds.
    int64_t outageSinceMs = -1;
};

// Waits for a byte that starts a block and reads the block's head. Returns the payload length
// (kind and type set), kExtIoGone, or another negative value when no block starts yet.
int nextBlockHead(Works* w, LinkRead& r, uint8_t* blockType, uint8_t* kind) {
    const int fd = w->serFD.load();
    const int got = waitPortInput(fd, kSliceMs);
    if (got == PORT_GONE)
        return kExtIoGone;
    if (got == PORT_QUIET) {
        if (platMonotonicMs() - r.quietSinceMs >= kIdleReportMs) {
            const bool starts = r.outageSinceMs < 0;
            if (starts)
                r.outageSinceMs = r.quietSinceMs;
            reportTimeout(w, starts ? "---------------------------------------TIMEOUT EXT IO 1\n" : nullptr);
            r.quietSinceMs = platMonotonicMs();
        }
        return kExtIoStopped;
    }
    uint8_t b = 0;
    const int n = readPortInput(fd, &b, 1);
    if (n < 0)
        return kExtIoGone;
    if (n == 0)
        return kExtIoStopped;
    r.quietSinceMs = platMonotonicMs();
    if (r.outageSinceMs >= 0) {
        platErr("EXT IO: the transceiver answers again after %.1f s of silence\n",
                double(r.quietSinceMs - r.outageSinceMs) / 1000.0);
        r.outageSinceMs = -1;
    }
    if (b > 14)
        return kExtIoStopped;
    *blockType = b;
    char digits[5];
    const int length = decodeCmdParameters(w, digits, kind);
    if (length == kExtIoCut)
        platErr("EXT IO: block head cut off, dropped\n");
    return length;
}

} // namespace

void* Serial(void* arg) {
    Works* w = static_cast<Works*>(arg);
    linkThreadMine = linkThreads.begin();
    const char* port = w->setup->SerPort;
    int fd = openLink(w, port);
    // The transceiver may be plugged in later; the open-port error stays listed all the same.
    if (fd < 0) {
        fd = reopenPort([port] { return openLinkPort(port); }, [w] { return linkRunning(w); });
        if (fd < 0)
            return nullptr;
        platLog(PLAT_LOG_INFO, "EXT IO: port %s open again", port);
    }

    // Room for the largest payload even when the declared length is cut. The thread's own: the
    // one it replaces may still be finishing a read.
    uint8_t payload[2000];
    uint8_t line[kExtIoLineBins];
    LinkRead rd;
    while (fd >= 0) {
        w->serFD = fd;
        platLog(PLAT_LOG_INFO, "OK works->serFD=%d (%s)", fd, port);
        platErr("------------------ OK works->serFD=%d (%s)\n", fd, port);
        rd.quietSinceMs = platMonotonicMs();
        bool gone = false;
        while (!gone && linkRunning(w)) {
            uint8_t blockType = 255, kind = 0;
            const int length = nextBlockHead(w, rd, &blockType, &kind);
            if (length < 0) {
                gone = length == kExtIoGone;
                continue;
            }
            int r = length;
            if ((blockType == 0 && kind == '0') || (blockType == 1 && kind == '1')) {
                memset(payload, 0, sizeof payload);
                r = readSerialPort(w, payload, length);
                if (r == kExtIoCut)
                    platErr("EXT IO: block %d of %d bytes cut off, dropped\n", blockType, length);
            } else if (blockType > 1) {
                platLog(PLAT_LOG_ERR, "Error3");
            }
            if (r < 0) {
                // A cut block is dropped whole; the reader looks for the next head.
                gone = r == kExtIoGone;
                continue;
            }
            rd.quietSinceMs = platMonotonicMs();
            if (blockType == 0 && kind == '0') {
                storeFFT(w, length, payload);
                if (setupFlag(w->setup->FFTsource) == '0') {
                    int send = remoteSpectrumLine(w->params, payload, length, line);
                    if (send > 0 && w->wsConnected.load())
                        sendWebSockSerSpectrFrame(w, line, send);
                }
            } else if (blockType == 1 && kind == '1') {
                storeParameters(w, length, payload);
                if (w->wsConnected.load())
                    sendWebSockSerParFrame(w, payload, length);
            }
            sendRequests(w);
        }
        releasePortFd(w->serFD, fd);
        close(fd);
        fd = -1;
        if (gone)
            fd = reopenLink(w, port);
    }
    platErr("---------------------------------------Serial EXIT %x\n", unsigned(w->setup->EnableBix));
    return nullptr;
}
