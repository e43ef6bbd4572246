// What the refresh loop draws: the needle meters with their peaks, labels and readings, the
// status line and the spectrum screen. The loop itself, with the housekeeping each pass carries,
// is the program's (app/refreshloop.h).
#pragma once

#include <atomic>
#include <cstdint>

struct FrameBuffer;
struct Works;

// Screen-saver delays in minutes by saveScreenIdx, and their menu labels.
extern const int SaveScreen[6];
extern const char* const SaveScreenVal[6];

// Pivots of the two needle meters.
constexpr int kFwdMeterX = 210, kFwdMeterY = 260;
constexpr int kAuxMeterX = 590, kAuxMeterY = 260;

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

// The peak hold of one meter after elapsedMs: the hold counts down and, while it lasts, the peak
// falls one step every PeakDecrementTime passes.
void advancePeak(std::atomic<int32_t>& holdMs, std::atomic<float>& peak, std::atomic<int32_t>& decayCount,
                 int32_t elapsedMs);

// The status line at the top right: the network text, the clock, and the update notice.
void drawStatusLine(Works* works, FrameBuffer* fb);
// The spectrum screens (views 4 and 5): the grid, laid out again when asked, and the waterfall.
void drawSpectrum(Works* works);
