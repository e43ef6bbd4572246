/*
 * Packs payloads into binary WebSocket frames, each opening with a two-letter tag, and hands them
 * to the one client socket without blocking on it. A sender builds its frame in a local buffer,
 * takes wsMutex with a bounded number of tries and passes the frame to wsSendFrameLocked, which
 * writes what the socket accepts and leaves the rest in wsOut. Later frames queue behind those
 * bytes, and wsOutService drains them between the server thread's reads. The socket writes and the
 * queue's contents rely on wsMutex being held; only the atomic pending count is read without it.
 * The status record is formatted separately and sent like any other payload.
 */
#include "remote/frames.h"

#include "core/readings.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void putBe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Tries the lock ten times 1 ms apart; returns the last trylock result (0 = locked) and the tries.
int tryLock(Works* w, int* tries) {
    int rc = -1;
    for (*tries = 1; *tries <= 10; ++*tries) {
        rc = pthread_mutex_trylock(w->wsMutex);
        if (rc == 0)
            return 0;
        usleep(1000);
    }
    *tries = 10;
    return rc;
}

// Sends what the queue holds without waiting; the bytes the socket takes leave the queue. -1 when
// the socket failed (the client left): what it held is then of no use and is dropped.
int flushLocked(Works* w, int fd) {
    WsOutQueue& q = w->wsOut;
    int off = 0;
    int rc = 0;
    while (off < q.len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which by default ends the process. MSG_DONTWAIT keeps the lock from being held
        // while a slow client catches up.
        ssize_t r = send(fd, q.data + off, size_t(q.len - off), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            off += int(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        rc = -1;
        // Counting everything as taken makes the step below empty the queue.
        off = q.len;
    }
    if (off > 0) {
        memmove(q.data, q.data + off, size_t(q.len - off));
        q.len -= off;
    }
    // Copy of len for readers that do not hold the lock, so it has to follow each change of len.
    q.pending = q.len;
    return rc;
}

// The common path of the short-frame senders: connected test, pause, lock, queue, unlock.
int sendLocked(Works* w, const uint8_t* frame, int len, const char* lockMsg) {
    // A cheap early exit only: the client may leave before the lock is taken, so wsSendFrameLocked
    // tests the socket again under it.
    if (!w->wsConnected.load())
        return -1;
    usleep(10);
    int tries = 0;
    int rc = tryLock(w, &tries);
    if (rc != 0) {
        // A message with %d is itself the format and receives the lock result and the tries, in
        // that order; others are logged as plain text.
        if (strstr(lockMsg, "%d"))
            platLog(PLAT_LOG_ERR, lockMsg, rc, tries);
        else
            platLog(PLAT_LOG_ERR, "%s", lockMsg);
        return -1;
    }
    int sent = wsSendFrameLocked(w, frame, size_t(len));
    wsUnlock(w);
    return sent;
}

} // namespace

int wsBuildShortFrame(uint8_t* out, size_t cap, const char tag[2], const void* data, size_t n) {
    // The length byte counts the tag too, so 123 payload bytes are the most: 123 + 2 = 125. The
    // value 126 would announce a 16-bit length instead.
    if (n + 2 >= 126 || n + 4 > cap)
        return -1;
    out[0] = 0x82;
    out[1] = uint8_t(n + 2);
    out[2] = uint8_t(tag[0]);
    out[3] = uint8_t(tag[1]);
    if (n)
        memcpy(out + 4, data, n);
    return int(n + 4);
}

int wsBuildLongFrame(uint8_t* out, size_t cap, const char tag[2], const void* data, size_t n) {
    if (n + 2 > 0xFFFF || n + 6 > cap)
        return -1;
    out[0] = 0x82;
    out[1] = 126;
    // The count covers tag and payload but not the four header bytes: 199 payload bytes give 201,
    // sent as 0x00 0xC9, in a frame of 205 bytes.
    putBe16(out + 2, uint32_t(n + 2));
    out[4] = uint8_t(tag[0]);
    out[5] = uint8_t(tag[1]);
    if (n)
        memcpy(out + 6, data, n);
    return int(n + 6);
}

void wsBuildSpectrumPiece(uint8_t out[kSpectrumPieceFrame], const uint8_t* line, uint32_t total,
                          uint32_t off) {
    out[0] = 0x82;
    out[1] = 126;
    // 522 bytes follow the header: 2 of tag, 4 of total, 4 of offset and 512 of data. Every piece
    // has this size, whatever part of the line it holds.
    putBe16(out + 2, kSpectrumPieceFrame - 4);
    out[4] = 'S';
    out[5] = 'P';
    putBe32(out + 6, total);
    putBe32(out + 10, off);
    // off must lie below total, since the subtraction is unsigned. For a line of 1200 bytes the
    // piece at 1024 copies 176 bytes and zeroes the other 336.
    uint32_t n = total - off < kSpectrumPieceData ? total - off : kSpectrumPieceData;
    memcpy(out + 14, line + off, n);
    memset(out + 14 + n, 0, kSpectrumPieceData - n);
}

int wsSendFrameLocked(Works* w, const uint8_t* frame, size_t len) {
    WsOutQueue& q = w->wsOut;
    const int fd = w->wsSocket.load();
    // Refusing a frame larger than the queue up front means that the tail of a partly sent frame
    // fits the empty queue below, so a frame once begun can be completed.
    if (fd <= 0 || len > size_t(WsOutQueue::kBytes))
        return -1;
    // Older bytes go first: they may end in the middle of a frame, and anything written ahead of
    // their rest would break the stream's framing.
    if (q.len > 0 && flushLocked(w, fd) != 0)
        return -1;
    size_t off = 0;
    if (q.len == 0) {
        while (off < len) {
            ssize_t r = send(fd, frame + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                off += size_t(r);
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            return -1;
        }
        if (off == len)
            return 0;
        // The clock starts when an empty queue begins to hold bytes. Frames added later leave it
        // alone, so a client that takes a little now and then still counts as behind until the
        // queue runs empty.
        q.busySinceMs = platMonotonicMs();
    } else if (q.len + len > size_t(WsOutQueue::kBytes)) {
        // A frame goes out whole or not at all: one that does not fit after the bytes still
        // waiting is dropped, and the client, this far behind, is soon dropped itself.
        platLog(PLAT_LOG_ERR, "client reads too slowly, frame of %d bytes dropped", int(len));
        return -1;
    }
    // off is 0 behind waiting bytes, otherwise it marks the part the socket already took.
    memcpy(q.data + q.len, frame + off, len - off);
    q.len += int(len - off);
    q.pending = q.len;
    return 0;
}

int wsOutService(Works* w, int64_t nowMs) {
    // pending is tested first so that an idle queue costs no lock, and a single trylock keeps the
    // server thread from waiting on a sender.
    if (w->wsOut.pending.load() == 0 || pthread_mutex_trylock(w->wsMutex) != 0)
        return 0;
    WsOutQueue& q = w->wsOut;
    const int fd = w->wsSocket.load();
    if (fd > 0)
        flushLocked(w, fd);
    // nowMs must come from platMonotonicMs, the clock busySinceMs was taken from. A failed socket
    // empties the queue and so reports 0 here.
    const int behind = q.len > 0 ? int(nowMs - q.busySinceMs) : 0;
    wsUnlock(w);
    return behind;
}

void wsOutReset(Works* w) {
    w->wsOut.len = 0;
    w->wsOut.pending = 0;
}

int wsLockTry(Works* w) {
    int tries = 0;
    return tryLock(w, &tries);
}

void wsUnlock(Works* w) {
    if (pthread_mutex_unlock(w->wsMutex) != 0)
        platLog(PLAT_LOG_ERR, "mutex cannot be unlocked");
}

void CreaBufferDiStato(Works* w, char record[60]) {
    memset(record, 0, 60);
    // Every field is printed at its offset in turn, so a value wider than its field is cut by the
    // field that follows it.
    auto put = [&](int off, const char* text, int n) {
        // snprintf returns the full length even when it cut the text, hence the limit of 64. The
        // extra byte is the terminating zero, which the next field overwrites: an swr of 1.5 fills
        // 10 to 15 with "001.50" and its zero at 16 goes under the forward power. The fields must
        // therefore be written in ascending order.
        size_t len = n < 0 ? 0 : size_t(n) + 1 < 64 ? size_t(n) + 1 : 64;
        memcpy(record + off, text, len < size_t(60 - off) ? len : size_t(60 - off));
    };
    char t[64];
#define at(off, ...) put(off, t, snprintf(t, sizeof t, __VA_ARGS__))

    const int32_t f = w->freqHz.load();
    const char* band = nullptr;
    int rows = w->bandCount.load();
    // A count outside the table's 11 rows falls back to all 11, which keeps the search within
    // bounds.
    if (rows < 0 || rows > 11)
        rows = 11;
    for (int i = 0; i < rows && !band; ++i)
        if (f >= w->bandTable[i].fStart && f <= w->bandTable[i].fStop)
            band = w->bandTable[i].name;
    if (band)
        at(0, "%-4.4s", band);
    else
        at(0, "%s", "----");
    const int mode = w->ModeWorkIdx.load();
    at(4, "%c", mode == 1 ? '1' : mode == 2 ? '2' : '0');
    at(5, "%c", char('0' + w->attenuator.load()));
    // The index counts from 0: the antenna requested with "TARQAN1" is reported as '0'.
    at(6, "%c", char('0' + w->antennaIdx.load()));
    at(7, "%c", w->ampBypass.load() ? '1' : '0');
    // Bit 0x80 of tuneEnabled outranks the bypass, so 'N' is reported whatever tuneBypass holds.
    at(8, "%c", (w->tuneEnabled.load() & 0x80) ? 'N' : w->tuneBypass.load() ? 'B' : 'T');
    at(9, "%c", w->tuneRunning.load() ? '1' : '0');
    at(10, "%06.02f", double(w->swr.load()));
    at(16, "%06.2f", double(w->fwdPower.load()));
    at(22, "%06.02f", double(w->pwrIn.load()));
    const float tb = w->tempBoard.load(), th = w->tempHeatsink.load();
    at(28, "%04.01f", double(tb > th ? tb : th));
    at(32, "%4.1f", double(CalvTensVadcAmp(w, w->tinyVamp.load())));
    // Scales a 12-bit reading to 14.05 at full range: 2048 gives 7.025, printed as "07.0".
    at(36, "%04.01f", double(w->ampCurrentRaw.load() / 4096.0f * 14.05f));
    at(40, "%02d", int(w->bankIdx.load()));
    int list[kErrorCodes];
    int n = CopyErrorList(w, list);
    // The last listed code plus one goes out as a raw byte, so code 4 is sent as 5, while an empty
    // list sends the character '0'.
    record[42] = n > 0 ? char(list[n - 1] + 1) : '0';
    // The firmware version fills its field without a terminating zero.
    char fw[sizeof w->fwVersion + 1];
    copySharedBytes(w, w->fwVersion, sizeof w->fwVersion, fw);
    at(43, "%s %s", w->swVersion, fw);
#undef at
    // Here the running flag is a raw 0 or 1, unlike the character at offset 9. Written after the
    // versions, it also limits their text to the 14 bytes from 43 to 56.
    record[57] = w->tuneRunning.load() ? 1 : 0;
    record[58] = ';';
    record[59] = 0;
}

int sendWebSockStatusFrame(Works* w, const char* record, int n) {
    uint8_t frame[128];
    int len = wsBuildShortFrame(frame, sizeof frame, "ST", record, size_t(n));
    return len < 0 ? -1 : sendLocked(w, frame, len, "mutex cannot be locked d");
}

int sendWebSockSerParFrame(Works* w, const void* data, int n) {
    uint8_t frame[128];
    int len = wsBuildShortFrame(frame, sizeof frame, "PA", data, size_t(n));
    return len < 0 ? -1 : sendLocked(w, frame, len, "mutex cannot be locked c");
}

int sendWebSockCatFrame(Works* w, const char* text, int n) {
    // Answers of up to 199 characters are taken; those too long for the short form go long.
    uint8_t frame[256];
    // 123 characters still go short, as 127 bytes; 124 already take the long form, as 130.
    int len = n + 2 < 126 ? wsBuildShortFrame(frame, sizeof frame, "CA", text, size_t(n))
                          : wsBuildLongFrame(frame, sizeof frame, "CA", text, size_t(n));
    return len < 0 ? -1 : sendLocked(w, frame, len, "mutex cannot be locked e");
}

int sendWebSockSerSpectrFrame(Works* w, const uint8_t* data, int total) {
    if (total <= 0)
        return -1;
    uint8_t frame[kSpectrumPieceFrame];
    // The lock is taken anew for each piece, so other senders can get in between. Each piece
    // carries its own offset, so a lost one does not shift the rest; the result is still 0 in that
    // case.
    for (uint32_t off = 0; off < uint32_t(total); off += kSpectrumPieceData) {
        if (!w->wsConnected.load())
            return -1;
        usleep(10);
        if (wsLockTry(w) != 0) {
            // A piece that cannot get the lock is lost; the next one may still go out.
            platLog(PLAT_LOG_ERR, "mutex cannot be locked a");
            continue;
        }
        wsBuildSpectrumPiece(frame, data, uint32_t(total), off);
        int sent = wsSendFrameLocked(w, frame, sizeof frame);
        wsUnlock(w);
        if (sent != 0)
            return -1;
    }
    return 0;
}

int sendWebSockHebFrame(Works* w, const uint8_t* data, int n) {
    // The server's seconds and microseconds come first, then up to 8 bytes of the caller's data,
    // which for a heartbeat are the client's own bytes returned to it. Missing bytes stay zero.
    uint8_t payload[16] = {};
    timeval tv{};
    gettimeofday(&tv, nullptr);
    putBe32(payload, uint32_t(tv.tv_sec));
    putBe32(payload + 4, uint32_t(tv.tv_usec));
    memcpy(payload + 8, data, size_t(n < 8 ? n : 8));
    uint8_t frame[20];
    wsBuildShortFrame(frame, sizeof frame, "HB", payload, sizeof payload);
    return sendLocked(w, frame, sizeof frame, "mutex cannot be locked hebframe %d %d");
}

int sendWebSockCfgFrame(Works* w, const uint8_t* data, int n) {
    // The payload is 18 bytes whatever n is: shorter data is padded with zeros and longer data is
    // cut, which keeps the frame at exactly 22 bytes.
    uint8_t payload[18] = {};
    memcpy(payload, data, size_t(n < 18 ? n : 18));
    uint8_t frame[22];
    wsBuildShortFrame(frame, sizeof frame, "CF", payload, sizeof payload);
    return sendLocked(w, frame, sizeof frame, "mutex cannot be locked cfgframe %d %d");
}
