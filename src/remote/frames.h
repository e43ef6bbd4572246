// Frames towards the remote client: the senders that share the one client socket, the spectrum
// pieces and the 58-byte status record.
#pragma once

#include <cstddef>
#include <cstdint>

struct Works;

constexpr int kStatusRecordLen = 58;
constexpr int kSpectrumPieceData = 512;
constexpr int kSpectrumPieceFrame = 526;

// Builds a short binary frame (0x82, n + 2, tag, payload) into out; returns its length, or -1
// when n + 2 would reach 126 (the short form cannot carry it) or out is too small.
int wsBuildShortFrame(uint8_t* out, size_t cap, const char tag[2], const void* data, size_t n);
// Builds a long binary frame (0x82, 126, n + 2 big-endian, tag, payload); -1 when it does not fit.
int wsBuildLongFrame(uint8_t* out, size_t cap, const char tag[2], const void* data, size_t n);
// Builds the spectrum piece at offset off of a line of total bytes into out (526 bytes): bytes of
// the last piece beyond the line are zero.
void wsBuildSpectrumPiece(uint8_t out[kSpectrumPieceFrame], const uint8_t* line, uint32_t total,
                          uint32_t off);

// Fills the status record: 58 bytes, then ";" and a zero byte (60 in all).
void CreaBufferDiStato(Works* works, char record[60]);

// The senders. Each sends nothing while no client is authenticated, tries wsMutex ten times 1 ms
// apart and drops the frame when it stays locked. They return 0 when the frame was sent or queued
// whole behind earlier ones (see wsSendFrameLocked).
int sendWebSockStatusFrame(Works* works, const char* record, int n);
int sendWebSockSerParFrame(Works* works, const void* data, int n);
int sendWebSockCatFrame(Works* works, const char* text, int n);
int sendWebSockSerSpectrFrame(Works* works, const uint8_t* data, int total);
int sendWebSockHebFrame(Works* works, const uint8_t* data, int n);
int sendWebSockCfgFrame(Works* works, const uint8_t* data, int n);
// Hands one built frame to the client socket under the wsMutex the caller holds, without waiting:
// what the socket does not take now waits in works->wsOut, behind which later frames queue. A
// frame that does not fit the queue is dropped whole. 0 when sent or queued, -1 without a client
// socket, on a socket error or when dropped.
int wsSendFrameLocked(Works* works, const uint8_t* frame, size_t len);
// The server thread's turn at the queue: sends what the socket takes now and returns how many ms
// the queue has held bytes without running empty (0 when empty, or when the lock is busy).
int wsOutService(Works* works, int64_t nowMs);
// Forgets the queued bytes of a connection that ends or begins; the caller holds wsMutex.
void wsOutReset(Works* works);
// The lock the senders share (the audio sender encodes under it, so it takes it itself).
int wsLockTry(Works* works);
void wsUnlock(Works* works);
