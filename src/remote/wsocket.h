// The remote server: one client at a time over TCP, the WebSocket opening handshake, the
// passphrase, and the frame reader that hands each message to its handler. The handshake and the
// passphrase must come within seconds of the accept; frames to the client go through the
// non-blocking send queue of frames.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Works;

constexpr int kWsBufSize = 1024;
constexpr int kWsKeyMax = 99;

// Where the frame reader gets its bytes: the client socket, or a buffer in tests. read behaves
// like read(2): bytes read, 0 at the end of the stream, -1 with errno set.
struct WsReader {
    ssize_t (*read)(void* ctx, void* buf, size_t n);
    void* ctx;
    int pauseMs; // pause before a retry of an interrupted header read
};

enum WsForm { WS_SHORT = 0, WS_LEN16 = 1, WS_LEN32 = 2 };

// One frame as read into the receive buffer.
struct WsFrame {
    uint8_t first;       // B[0]
    WsForm form;         // by the length byte
    int len;             // bytes of the frame in the buffer, header included
    const uint8_t* data; // binary: after the tag; text (short): the masked payload
    int dataLen;
};

// Reads one frame into buf (cleared first). 0 when a frame was read; -1 when the connection
// ends (read error, end of stream, or a frame that does not fit the buffer), with its log line.
int wsReadFrame(WsReader* rd, uint8_t buf[kWsBufSize], WsFrame* fr);

// State of one connection as the handlers see it.
struct WsConn {
    int fd;
    int passChecked; // the first text frame has been handled
    int wrongPass;   // the connection ends on a refused passphrase
};

// Runs the handler of one frame. 0: the connection stays; -1: it ends.
int wsHandleFrame(Works* works, WsConn* conn, uint8_t buf[kWsBufSize], const WsFrame& fr);

// Reads request lines until the seven request lines and the empty line were seen; the key text
// goes into key. 0 when complete, -1 when the stream ended or failed first.
int wsReadHandshake(FILE* in, char key[kWsKeyMax + 1], int pauseMs);
// Writes the five reply lines with the accept value of key and flushes; 0 on success.
int wsSendHandshakeReply(FILE* out, const char* key);
// Base64 of SHA-1 over the key text and the protocol's fixed GUID (28 characters and a zero).
void wsAcceptValue(const char* key, char out[29]);

// Compares a passphrase in constant time; an empty stored passphrase matches nothing.
bool wsPassphraseOk(const char* stored, const uint8_t* given, size_t givenLen);

// Ends a connection that gave the passphrase: "RX;" to the CAT bridge port. A connection that
// never gave it ends without this, as it cannot have changed the radio. Returns -1 when that
// write failed (the server then ends), else 0.
int wsConnectionEnd(Works* works);

// The server thread.
void* Wsocket(void* works);

// A write to the transceiver's CAT port that fails ends the CAT bridge, which lives above the
// server; start-up hands that step over here. Without it the failure is only logged.
struct RemoteHooks {
    void (*catPortFailed)(Works* works);
};
void SetRemoteHooks(const RemoteHooks& hooks);
