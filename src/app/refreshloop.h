// The refresh loop: one thread that composes every frame (background, status line, meters or
// spectrum), shows it, and carries the periodic housekeeping (band follow-up, transmit screen,
// screen saver, tune-on-transmit handshake with the transceiver, timers).
#pragma once

#include "transceiver/extio.h"

#include <cstdint>

struct Works;

// What the loop keeps from one pass to the next besides the context record.
struct TimerState {
    ExtIoParams params;    // this pass's copy of the EXT IO record (the last one when the lock was busy)
    int32_t count;         // tune-on-transmit handshake: passes counted
    int32_t mark;          // tune-on-transmit handshake: count when the RX-sent state was first seen
    int64_t lastPassMs;    // monotonic start of the previous pass; -1 before the first
    int64_t lastPttSecond;  // monotonic second of the last PTT-out check
    int64_t lastTempSecond; // monotonic second of the last CPU temperature reading
};

void timerStateInit(TimerState* st);

// One pass of the loop at monotonic time nowMs: the timers advance by the time since the previous
// pass started, its sleep included, and the screen saver, the network information and the
// once-a-second checks count on it too, so a step of the wall clock moves none of them.
void timerPass(Works* works, TimerState* st, int64_t nowMs);

// The thread body: a pass, then refreshSleepUs of sleep, while runFlag is set.
void* timer(void* works);
