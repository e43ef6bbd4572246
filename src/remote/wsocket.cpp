#include "remote/wsocket.h"

#include "core/records.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/audio.h"
#include "remote/dispstat.h"
#include "remote/frames.h"
#include "settings/setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<void (*)(Works*)> catPortFailed{nullptr};

void endCatBridge(Works* w) {
    if (auto end = catPortFailed.load())
        end(w);
}

constexpr int kRecvTimeoutMs = 12000;
// From the accept to the passphrase: a client does both at once, so a peer that takes longer
// only holds the one connection slot.
constexpr int kLoginDeadlineMs = 5000;
// A client whose socket has taken nothing of the queued frames for this long has stopped reading.
constexpr int kClientBehindMaxMs = 2000;
// The kernel's send buffer of a client socket (it doubles the figure for its own bookkeeping).
constexpr int kClientSendBuffer = 128 * 1024;
// The bytes of a peer's line or frame a log line shows.
constexpr size_t kPeerExcerpt = 40;

double msSince(const timeval& t0) {
    timeval t1{};
    gettimeofday(&t1, nullptr);
    return (t1.tv_sec - t0.tv_sec) * 1000.0 + (t1.tv_usec - t0.tv_usec) / 1000.0;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads up to n bytes, as many calls as it takes. Returns the bytes read; *err is 0 when all
// came, else the errno of the failing call (0 stands for the end of the stream as -1 in *err).
// An interrupted call is retried up to ten times, logging each retry when header is set.
size_t readFull(WsReader* rd, uint8_t* p, size_t n, int* err, bool header) {
    size_t got = 0;
    int interrupts = 0;
    *err = 0;
    while (got < n) {
        ssize_t r = rd->read(rd->ctx, p + got, n - got);
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (r == 0) {
            *err = -1;
            return got;
        }
        if (errno == EINTR) {
            if (header) {
                platLog(PLAT_LOG_INFO, "TCP read Error 1b %d", errno);
                if (rd->pauseMs)
                    platSleepMs(rd->pauseMs);
            }
            if (++interrupts >= 10) {
                platLog(PLAT_LOG_INFO, "TCP read Error 1b count exceeded %d", errno);
                *err = EINTR;
                return got;
            }
            continue;
        }
        *err = errno;
        return got;
    }
    return got;
}

// Reads a header part; logs the failure and the end of the connection.
int readHeader(WsReader* rd, uint8_t* p, size_t n, bool first) {
    timeval t0{};
    gettimeofday(&t0, nullptr);
    int err = 0;
    size_t got = readFull(rd, p, n, &err, true);
    if (got == n)
        return 0;
    int e = err > 0 ? err : 0;
    platLog(PLAT_LOG_INFO, "TCP read Error 1a %d", e);
    if (first)
        platErr("time= %f mSec rc=%d errno=%d\n", msSince(t0), int(got), e);
    platLog(PLAT_LOG_INFO, "TCP read Error 2a %d", e);
    return -1;
}

int readRest(WsReader* rd, uint8_t* p, size_t n, const char* what) {
    int err = 0;
    size_t got = readFull(rd, p, n, &err, false);
    if (got == n)
        return 0;
    int e = err > 0 ? err : 0;
    platLog(PLAT_LOG_INFO, "%s %d", what, e);
    platLog(PLAT_LOG_INFO, "TCP read Error 6a %d", e);
    return -1;
}

// A frame whose count does not fit the receive buffer is refused before anything is read into
// it: the client is not speaking this dialect, and the connection ends.
int refuseTooLong(uint32_t total) {
    platLog(PLAT_LOG_ERR, "frame of %u bytes does not fit the %d-byte receive buffer, connection closed",
            total, kWsBufSize);
    return -1;
}

// Reads from the client socket: waits for data in short polls so the program can close, and
// fails with EAGAIN after the receive time-out without data, as SO_RCVTIMEO would. Until the
// passphrase was accepted the read also fails (ETIMEDOUT) once the deadline counted from the
// accept has passed, and (ECONNABORTED) as soon as another connection waits on the listening
// socket: a peer without the passphrase never keeps the slot from a client that has it. Once
// logged in, the waits are also the server's turns at the frames queued for the client, and a
// client that has taken none of them for too long fails the read (ETIMEDOUT) like a silent one.
struct SockCtx {
    Works* works;
    int fd;
    int listenFd;
    int64_t loginDeadlineMs;
};

ssize_t sockRead(void* ctx, void* buf, size_t n) {
    SockCtx* c = static_cast<SockCtx*>(ctx);
    Works* w = c->works;
    const int64_t start = platMonotonicMs();
    for (;;) {
        if (!w->runFlag.load()) {
            errno = ECONNABORTED;
            return -1;
        }
        const int64_t now = platMonotonicMs();
        const bool authed = w->wsConnected.load() != 0;
        int waitMs = 200;
        if (!authed) {
            const int64_t left = c->loginDeadlineMs - now;
            if (left <= 0) {
                platLog(PLAT_LOG_ERR, "no passphrase within %d ms of the accept, connection closed",
                        kLoginDeadlineMs);
                errno = ETIMEDOUT;
                return -1;
            }
            waitMs = left < waitMs ? int(left) : waitMs;
        }
        const short out = authed && w->wsOut.pending.load() ? POLLOUT : 0;
        pollfd p[2] = {{c->fd, short(POLLIN | out), 0}, {c->listenFd, POLLIN, 0}};
        const int np = !authed && c->listenFd >= 0 ? 2 : 1;
        int r = poll(p, nfds_t(np), waitMs);
        if (r < 0 && errno != EINTR)
            return -1;
        if (authed) {
            const int behind = wsOutService(w, platMonotonicMs());
            if (behind > kClientBehindMaxMs) {
                platLog(PLAT_LOG_ERR, "client took no frame for %d ms, connection closed", behind);
                errno = ETIMEDOUT;
                return -1;
            }
        }
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return recv(c->fd, buf, n, 0);
        if (r > 0 && np == 2 && (p[1].revents & POLLIN)) {
            platLog(PLAT_LOG_INFO, "a waiting connection takes the place of one without passphrase");
            errno = ECONNABORTED;
            return -1;
        }
        if (platMonotonicMs() - start >= kRecvTimeoutMs) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// The handshake's stream over the client socket: reads as sockRead (so the same deadline holds),
// writes without waiting (the reply is a few lines to a socket that took nothing yet).
ssize_t cookieRead(void* ctx, char* buf, size_t n) {
    return sockRead(ctx, buf, n);
}

ssize_t cookieWrite(void* ctx, const char* buf, size_t n) {
    SockCtx* c = static_cast<SockCtx*>(ctx);
    ssize_t r = send(c->fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return r < 0 ? -1 : r;
}

// Writes the text to a port descriptor; descriptors of ports that are not open (0) are skipped.
int writePort(int fd, const uint8_t* data, size_t n) {
    if (fd <= 0)
        return 0;
    return write(fd, data, n) == ssize_t(n) ? 0 : -1;
}

bool startsWith(const char* line, const char* prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

const char* const kRequestPrefixes[7] = {
    "GET ",
    "Host: ",
    "Sec-WebSocket-Version: ",
    "Sec-WebSocket-Protocol: ",
    "Sec-WebSocket-Key: ",
    "Connection: keep-alive, Upgrade",
    "Upgrade: websocket",
};

} // namespace

int wsReadFrame(WsReader* rd, uint8_t B[kWsBufSize], WsFrame* fr) {
    memset(B, 0, kWsBufSize);
    if (readHeader(rd, B, 4, true) != 0)
        return -1;
    fr->first = B[0];
    const bool text = B[0] & 1;
    const uint8_t lb = B[1];
    if (lb <= 125) {
        fr->form = WS_SHORT;
        int L = lb + (text ? 4 : 0);
        int rest = L - 2 > 0 ? L - 2 : 0;
        int err = 0;
        size_t got = readFull(rd, B + 4, size_t(rest), &err, false);
        if (int(got) != rest) {
            if (text) {
                // Payload bytes that came compared with the count of the header.
                int is = int(got) + 2 - 4;
                platLog(PLAT_LOG_ERR, "wrong message length: is %d instead of %d", is < 0 ? 0 : is, int(lb));
                fr->len = -1;
                return -1;
            }
            int e = err > 0 ? err : 0;
            platLog(PLAT_LOG_INFO, "TCP read Error 3a %d", e);
            platLog(PLAT_LOG_INFO, "TCP read Error 6a %d", e);
            return -1;
        }
        fr->len = 4 + rest;
        if (text) {
            fr->data = B + 6;
            fr->dataLen = lb;
        } else {
            fr->data = B + 4;
            fr->dataLen = lb >= 2 ? lb - 2 : 0;
        }
        return 0;
    }
    if (lb == 126) {
        fr->form = WS_LEN16;
        uint32_t N = uint32_t(B[2]) << 8 | B[3];
        if (N < 2 || N > kWsBufSize - 4)
            return refuseTooLong(4 + N);
        if (readRest(rd, B + 4, N, "TCP read Error 4a") != 0)
            return -1;
        fr->len = int(4 + N);
        fr->data = B + 6;
        fr->dataLen = int(N - 2);
        return 0;
    }
    fr->form = WS_LEN32;
    if (readHeader(rd, B + 4, 2, false) != 0)
        return -1;
    uint32_t N = be32(B + 2);
    if (N < 2 || N > kWsBufSize - 4)
        return refuseTooLong(N < 2 ? 6 : N + 4);
    if (readRest(rd, B + 6, N - 2, "TCP read Error 5a") != 0)
        return -1;
    fr->len = int(N + 4);
    fr->data = B + 6;
    fr->dataLen = int(N - 2);
    return 0;
}

bool wsPassphraseOk(const char* stored, const uint8_t* given, size_t givenLen) {
    // Both sides go into fixed, zero-padded buffers and are compared whole, so the time taken
    // does not tell how much of a guess was right.
    char a[128] = {}, b[128] = {};
    size_t sl = strnlen(stored, sizeof a - 1);
    memcpy(a, stored, sl);
    size_t gl = strnlen(reinterpret_cast<const char*>(given), givenLen);
    bool fits = gl < sizeof b;
    memcpy(b, given, fits ? gl : sizeof b - 1);
    bool same = CRYPTO_memcmp(a, b, sizeof a) == 0;
    return same && fits && sl > 0;
}

int wsHandleFrame(Works* w, WsConn* conn, uint8_t B[kWsBufSize], const WsFrame& fr) {
    const bool text = fr.first == 0x81;
    const bool binary = fr.first == 0x82;
    const char t0 = char(B[fr.form == WS_SHORT ? 2 : 4]);
    const char t1 = char(B[fr.form == WS_SHORT ? 3 : 5]);
    auto tag = [&](const char* s) { return t0 == s[0] && t1 == s[1]; };
    const bool shortForm = fr.form == WS_SHORT;

    if (text && shortForm) {
        if (conn->passChecked)
            return 0;
        conn->passChecked = 1;
        uint8_t* p = B + 6;
        for (int i = 0; i < fr.dataLen; ++i)
            p[i] ^= B[2 + (i & 3)];
        if (wsPassphraseOk(w->passphrase, p, size_t(fr.dataLen))) {
            w->wsConnected = 1;
            usleep(1000);
            playRingReset(w);
            platLog(PLAT_LOG_INFO, "Receiving data");
            return 0;
        }
        memset(p, 0, size_t(fr.dataLen));
        platLog(PLAT_LOG_ERR, "wrong passphrase, connection closed");
        w->wsSocket = 0;
        conn->wrongPass = 1;
        return -1;
    }
    // Before the passphrase nothing but the passphrase is read: other frames are dropped unseen,
    // and none of them writes a log line or reaches a port.
    if (!w->wsConnected.load())
        return 0;
    if (binary && shortForm && tag("CA")) {
        uint8_t cat[201] = {};
        int n = fr.dataLen < 200 ? fr.dataLen : 200;
        memcpy(cat, fr.data, size_t(n));
        if (strncmp(reinterpret_cast<char*>(cat), "XX;", 3) != 0 &&
            writePort(w->catFD.load(), cat, size_t(n)) != 0) {
            platLog(PLAT_LOG_INFO, "TCP read Error 7a %d", errno);
            endCatBridge(w);
        }
        return 0;
    }
    if (binary && shortForm && tag("ST")) {
        memset(w->remoteCmd, 0, sizeof w->remoteCmd);
        int n = fr.dataLen < int(sizeof w->remoteCmd) - 1 ? fr.dataLen : int(sizeof w->remoteCmd) - 1;
        memcpy(w->remoteCmd, fr.data, size_t(n));
        dispStat(w);
        return 0;
    }
    if (binary && shortForm && tag("HB")) {
        sendWebSockHebFrame(w, fr.data, 8);
        return 0;
    }
    if (binary && shortForm && tag("CW")) {
        if (w->cwRing) {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            int i = w->cwWrite.load();
            if (i < 0 || i >= kCwRingSize)
                i = 0;
            CwEvent& e = w->cwRing[i];
            e.clientSec = int32_t(be32(fr.data));
            e.clientUsec = int32_t(be32(fr.data + 4));
            e.localSec = int32_t(tv.tv_sec);
            e.localUsec = int32_t(tv.tv_usec);
            e.key = char(fr.data[8]);
            w->cwWrite = (i + 1) % kCwRingSize;
        }
        return 0;
    }
    if (binary && shortForm && tag("CF")) {
        remoteAudioConfig(w, fr.data, fr.dataLen);
        sendWebSockCfgFrame(w, fr.data, 18);
        return 0;
    }
    if (binary && shortForm && tag("SC")) {
        if (writePort(w->serFD.load(), fr.data, size_t(fr.dataLen < 200 ? fr.dataLen : 200)) != 0) {
            platLog(PLAT_LOG_INFO, "TCP read Error 7a %d", errno);
            return -1;
        }
        return 0;
    }
    if (binary && fr.form == WS_LEN16 && tag("SP"))
        return 0;
    if (binary && shortForm && tag("PA")) {
        char shown[kPeerExcerpt * 4 + 8];
        platExcerpt(shown, sizeof shown, B, size_t(fr.len), kPeerExcerpt);
        platErr("S BUFFER WEB SERVER : %s\n", shown);
        if (writePort(w->serFD.load(), fr.data, size_t(fr.dataLen < 200 ? fr.dataLen : 200)) != 0) {
            platLog(PLAT_LOG_INFO, "TCP read Error 8a %d", errno);
            return -1;
        }
        return 0;
    }
    if (binary && fr.form == WS_LEN16 && tag("SO")) {
        remoteAudioChunk(w, fr.data, fr.dataLen);
        return 0;
    }
    if (text && fr.form == WS_LEN16)
        return 0;
    platLog(PLAT_LOG_ERR, "wrong message type: %x", unsigned(B[0]));
    return 0;
}

void wsAcceptValue(const char* key, char out[29]) {
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char text[kWsKeyMax + sizeof kGuid + 1];
    snprintf(text, sizeof text, "%s%s", key, kGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The digest is binary and may hold zero bytes: its length is fixed, never taken as a string.
    SHA1(reinterpret_cast<const unsigned char*>(text), strlen(text), digest);
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
}

int wsReadHandshake(FILE* in, char key[kWsKeyMax + 1], int pauseMs) {
    char line[1024];
    int status = 0;
    int interrupts = 0;
    key[0] = 0;
    while (status < 8) {
        if (pauseMs)
            platSleepMs(pauseMs);
        timeval t0{};
        gettimeofday(&t0, nullptr);
        errno = 0;
        if (!fgets(line, sizeof line, in)) {
            int e = errno;
            if (feof(in) && e == 0)
                return -1;
            platLog(PLAT_LOG_INFO, "TCP read error %d", e);
            platErr("time= %f mSec rc=%d errno=%d\n", msSince(t0), -1, e);
            if (e == EINTR && ++interrupts < 10) {
                clearerr(in);
                if (pauseMs)
                    platSleepMs(10);
                continue;
            }
            return -1;
        }
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\n')
            continue;
        char shown[kPeerExcerpt * 4 + 8];
        platExcerpt(shown, sizeof shown, line, n, kPeerExcerpt);
        platLog(PLAT_LOG_INFO, "Received %d bytes %s", int(n), shown);
        if (n <= 2) {
            ++status;
            platLog(PLAT_LOG_INFO, "status advanced %d", status);
            continue;
        }
        for (const char* prefix : kRequestPrefixes) {
            if (!startsWith(line, prefix))
                continue;
            if (prefix == kRequestPrefixes[4]) {
                char* k = line + strlen(prefix);
                size_t kl = strlen(k);
                for (int i = 0; i < 2 && kl > 0 && (k[kl - 1] == '\r' || k[kl - 1] == '\n'); ++i)
                    k[--kl] = 0;
                // A key longer than the client ever sends cannot be answered right: the line
                // does not count, so such a handshake never completes.
                if (kl > kWsKeyMax)
                    break;
                memcpy(key, k, kl + 1);
                platExcerpt(shown, sizeof shown, key, kl, kPeerExcerpt);
                platLog(PLAT_LOG_INFO, "Caught key %s", shown);
            }
            ++status;
            platLog(PLAT_LOG_INFO, "Caught %s go to status %d/%d\n", prefix, status, 7);
            break;
        }
    }
    return 0;
}

int wsSendHandshakeReply(FILE* out, const char* key) {
    char accept[29];
    wsAcceptValue(key, accept);
    char acceptLine[64];
    snprintf(acceptLine, sizeof acceptLine, "Sec-WebSocket-Accept: %s\r\n", accept);
    const char* lines[5] = {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: websocket\r\n",
                            "Connection: Upgrade\r\n", acceptLine, "Sec-WebSocket-Protocol: chat\r\n\r\n"};
    int rc = 0;
    for (const char* l : lines) {
        size_t n = strlen(l);
        size_t sent = fwrite(l, 1, n, out);
        int err = sent == n ? 0 : errno;
        size_t shown = strcspn(l, "\r\n");
        platLog(PLAT_LOG_INFO, "%.*s sent %d bytes error %d", int(shown), l, int(sent), err);
        if (sent != n)
            rc = -1;
    }
    if (fflush(out) != 0)
        rc = -1;
    return rc;
}

int wsConnectionEnd(Works* w) {
    platLog(PLAT_LOG_INFO, "TCP exiting");
    w->wsConnected = 0;
    // Key events still queued for the CW thread belong to the operator who just left: they must
    // not key the transmitter after the "RX;" below.
    w->cwSessionEndPos = w->cwWrite.load();
    w->wsSessionEnds.fetch_add(1);
    platLog(PLAT_LOG_INFO, "TCP closed");
    // A transceiver left transmitting by the operator who just left returns to receive.
    const uint8_t rx[] = {'R', 'X', ';'};
    if (writePort(w->catFD.load(), rx, sizeof rx) != 0) {
        platLog(PLAT_LOG_ERR, "TCP CAT RX error %d", errno);
        endCatBridge(w);
        return -1;
    }
    return 0;
}

void* Wsocket(void* arg) {
    Works* w = static_cast<Works*>(arg);
    const char mode = w->setup ? setupFlag(w->setup->WebSocket) : '1';
    const int port = uint16_t(w->tcpPort.load());
    platLog(PLAT_LOG_INFO, "Wsocket on port %d mode %c", port, mode);
    printf("wsocket\n");
    fflush(stdout);
    for (int i = 0; i < 20 && w->runFlag.load(); ++i)
        platSleepMs(100);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        platLog(PLAT_LOG_ERR, "Socket open error %d", errno);
        return nullptr;
    }
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        platLog(PLAT_LOG_ERR, "Binding error %d", errno);
        close(ls);
        return nullptr;
    }
    // A few connections may wait: each that arrives takes the place of one still without its
    // passphrase, so the client that has one gets through however many others keep trying.
    if (listen(ls, 4) != 0) {
        platLog(PLAT_LOG_ERR, "Listening error %d", errno);
        close(ls);
        return nullptr;
    }
    platLog(PLAT_LOG_INFO, "Listening on port %d", port);

    static uint8_t B[kWsBufSize];
    int client = -1;
    bool pauseBeforeAccept = false;
    while (w->runFlag.load()) {
        w->wsConnected = 0;
        w->playStarted = 0;
        if (client >= 0) {
            if (close(client) != 0)
                platLog(PLAT_LOG_ERR, "TCP close Error");
            client = -1;
        }
        // A refused passphrase costs the next client a second: guessing stays slow.
        if (pauseBeforeAccept) {
            platSleepMs(1000);
            pauseBeforeAccept = false;
        }
        pollfd p{ls, POLLIN, 0};
        int pr = poll(&p, 1, 200);
        if (pr == 0 || (pr < 0 && errno == EINTR))
            continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        client = pr > 0 ? accept4(ls, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC) : -1;
        if (client < 0) {
            platLog(PLAT_LOG_ERR, "Accept-ing error %d", errno);
            break;
        }
        // A fixed send buffer, not one the kernel grows to megabytes for a client that does not
        // read: what waits for the client stays about a second of the heaviest stream, so being
        // behind is seen in time.
        int sndbuf = kClientSendBuffer;
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        SockCtx ctx{w, client, ls, platMonotonicMs() + kLoginDeadlineMs};
        cookie_io_functions_t io{cookieRead, cookieWrite, nullptr, nullptr};
        FILE* stream = fopencookie(&ctx, "r+", io);
        if (!stream) {
            platLog(PLAT_LOG_ERR, "Reopen-ing error %d", errno);
            break;
        }
        // Unbuffered: bytes after the empty line belong to the first frame and must stay in the
        // socket for the frame reader.
        setvbuf(stream, nullptr, _IONBF, 0);
        char peerText[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText)) {
            platLog(PLAT_LOG_ERR, "inet_ntoa error %d", errno);
            fclose(stream);
            break;
        }
        platLog(PLAT_LOG_INFO, "Connected by %s", peerText);

        char key[kWsKeyMax + 1];
        if (wsReadHandshake(stream, key, 10) != 0) {
            const bool replaced = errno == ECONNABORTED;
            printf("TCP read error 1b %d\n", errno);
            fflush(stdout);
            fclose(stream);
            close(client);
            client = -1;
            // A connection that takes the place of this one is served at once.
            if (!replaced)
                platSleepMs(1000);
            continue;
        }
        int rc = wsSendHandshakeReply(stream, key);
        fclose(stream);
        if (rc != 0)
            continue;

        pthread_mutex_lock(w->wsMutex);
        wsOutReset(w);
        w->wsSocket = client;
        pthread_mutex_unlock(w->wsMutex);
        WsReader rd{sockRead, &ctx, 10};
        WsConn conn{client, 0, 0};
        WsFrame fr{};
        while (wsReadFrame(&rd, B, &fr) == 0) {
            if (wsHandleFrame(w, &conn, B, fr) != 0)
                break;
        }
        const bool loggedIn = w->wsConnected.load() != 0;
        pauseBeforeAccept = conn.wrongPass;
        // The senders must not write to a descriptor that is about to close and be reused. None
        // of them waits under the lock, so taking it here cannot stall.
        pthread_mutex_lock(w->wsMutex);
        w->wsConnected = 0;
        w->wsSocket = 0;
        wsOutReset(w);
        pthread_mutex_unlock(w->wsMutex);
        // Only a client that gave the passphrase can have changed the radio: one that did not is
        // let go without a word to it.
        if (!loggedIn) {
            platLog(PLAT_LOG_INFO, "TCP closed before the passphrase");
            continue;
        }
        if (wsConnectionEnd(w) != 0)
            break;
    }
    if (client >= 0)
        close(client);
    w->wsConnected = 0;
    w->wsSocket = 0;
    close(ls);
    return nullptr;
}

void SetRemoteHooks(const RemoteHooks& hooks) {
    catPortFailed = hooks.catPortFailed;
}
