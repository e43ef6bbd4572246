// The remote mode's CAT bridge to the BIX transceiver's USB serial port, the readiness check of
// remote mode and the CW keying thread.
#pragma once

#include <cstdint>

struct Works;
struct CwEvent;

// Searches the USB serial ports for the transceiver ("DT;" answered by "DT001;"); on success
// catFD is its descriptor and the result 0, else -1. catFD is -1 while no port is open.
int VerifyCAT(Works* works);
// CAT bridge thread: forwards every answer of the transceiver to the remote client. A port that
// goes away is searched for again about once a second, with ERR_REMOTE_CAT listed meanwhile.
void* Cat(void* works);
// Ends the bridge: closes the port, marks the remote threads for restart, lists the CAT warning.
void ExitCAT(Works* works);
// 0 ready, 1 transceiver not on USB, 2 its CAT port does not answer, 3 no USB audio.
int Find_Remote_Settings(Works* works);
// Number of USB audio interfaces of the transceiver (0 also when they cannot be counted).
int VerifyAudioBIX(Works* works);
// CW thread: replays the client's keying events with the client's timing.
void* CW(void* works);

// Collects CAT answers byte by byte: an answer ends with ';', longer ones are dropped.
struct CatAnswerBuf {
    char data[200];
    int len = 0;
};
// Takes one byte; returns the length of a complete answer now in data (with its ';'), else 0.
int catAnswerTake(CatAnswerBuf* buf, char c);

// Audio latency of the remote link in microseconds (the frames of the buffered audio at 48 kHz).
int64_t cwLatencyUs(Works* works);
// Local time (microseconds) at which an event executes; a "T" event sets *delayUs, which the
// events after it keep.
int64_t cwDueUs(const CwEvent& e, int64_t* delayUs, int64_t latencyUs);
// Longest wait for one event: a client clock that jumps ahead must not stall keying (and leave a
// carrier on) for longer.
constexpr int64_t kCwMaxWaitUs = 3000000;
