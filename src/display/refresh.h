// The refresh loop: one thread that composes every frame (background, status line, meters or
// spectrum), shows it, and carries the periodic housekeeping (band follow-up, transmit screen,
// screen saver, tune-on-transmit handshake with the transceiver, timers).
#pragma once

#include "transceiver/extio.h"

#include <cstdint>
#include <ctime>

struct Works;

// Screen-saver delays in minutes by saveScreenIdx, and their menu labels.
extern const int SaveScreen[6];
extern const char* const SaveScreenVal[6];

// Pivots of the two needle meters.
constexpr int kFwdMeterX = 210, kFwdMeterY = 260;
constexpr int kAuxMeterX = 590, kAuxMeterY = 260;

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

// 10 * log10(watts * 1000).
float ConvertW_to_dBm(float watts);

// Needle angle in radians of value v on a meter of full scale n (0 rad is vertical).
float MeterAngle(float v, int n);
struct NeedleEnd {
    int x;
    int y;
};
NeedleEnd MeterNeedleEnd(int cx, int cy, float angle);
// A needle as three lines from the pivot and its two neighbours to the end point.
void DrawNeedle(Works* works, int cx, int cy, float angle, uint8_t red, uint8_t green, uint8_t blue);

// Peak update of the forward meter (fwdPeak, fwdPeakHoldMs) and of the second meter (auxPeak,
// auxPeakHoldMs): a higher value takes over and starts the hold; after the hold the peak sinks
// towards the value as a weighted mean.
void CalcolaPwrPeak(Works* works, float value);
void CalcolaPwrPeak2(Works* works, float value);

// Reading of a power in the chosen unit: "%02.01fW", "%02.01fdBm" or "---dBm".
void FormatPower(char* out, int size, float watts, int powerUnits);

// The needle meters, their labels and readings, and the frequency read-out (screens 0 to 3).
void DrawMeters(Works* works);
