/*
 * Draws the changing parts of the screen into the back buffer: the status line, the spectrum with
 * its optional waterfall, and two needle meters with their readings. DrawMeters turns shared
 * readings into angles and texts, and passes each peak through a hold-and-average step before
 * drawing it. The peaks and their hold times are atomics that advancePeak also changes, so the
 * drawing and the timekeeping work on the same state. Showing the result is left to the caller.
 */
#include "display/refresh.h"

#include "amplifier/conversions.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/spectrum.h"
#include "display/text.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

// Minutes, matched by index with the labels in SaveScreenVal, so both arrays must keep the same
// order.
const int SaveScreen[6] = {5, 10, 20, 30, 60, 1};
const char* const SaveScreenVal[6] = {"5min", "10min", "20min", "30min", "60min", "1min"};

namespace {

constexpr double kMeterPi = 3.141692653; // the dial was laid out with this value, not pi
// Half of kMeterPi, a quarter turn by the dial's own value. MeterNeedleEnd truncates its results,
// so even a tiny change here can move a needle tip by a pixel.
constexpr double kNeedleSide = 1.5708463265;

// A higher reading replaces the peak at once and restarts the hold. While the hold runs, lower
// readings are ignored; afterwards the peak closes in on the reading by a weighted mean. With a
// factor of 3, a peak of 40 and a reading of 20 give (3 * 40 + 20) / 4 = 35.
void peakUpdate(std::atomic<float>& peak, std::atomic<int32_t>& holdMs, float x) {
    float p = peak.load();
    if (x > p) {
        peak = x;
        holdMs = TimerPeakSec.load();
    } else if (holdMs.load() <= 0) {
        peak = (fattoremedia * p + x) / (fattoremedia + 1);
    }
}

} // namespace

// Acts only while a hold is running; once it reaches 0, peakUpdate's averaging takes over. With
// PeakDecrementTime at 4, four calls only count and the fifth lowers the peak.
void advancePeak(std::atomic<int32_t>& holdMs, std::atomic<float>& peak, std::atomic<int32_t>& decayCount,
                 int32_t elapsedMs) {
    if (holdMs.load() <= 0)
        return;
    holdMs = std::max<int32_t>(0, holdMs.load() - elapsedMs);
    if (decayCount.load() < PeakDecrementTime) {
        decayCount.fetch_add(1);
    } else {
        peak = std::max(0.0f, float(peak.load() - PeakDecrement));
        decayCount = 0;
    }
}

void drawStatusLine(Works* w, FrameBuffer* fb) {
    char text[200];
    char lan[sizeof w->lanText];
    // One private copy, so the tests below and the printed text see the same string.
    copySharedText(w, w->lanText, lan, sizeof lan);
    if (w->swUpdateAvailable.load())
        snprintf(text, sizeof text, "SW UPDATE   %s %s", lan, w->dateTimeText);
    else if (lan[0] == 'N' || (lan[0] && lan[1] == 'o'))
        snprintf(text, sizeof text, "%s", lan);
    else
        snprintf(text, sizeof text, "%s %s", lan, w->dateTimeText);
    // Subtracting the text's width keeps its right end at column 780 whatever its length.
    putString(6, 780 - getStringSpace(6, text), 17, text, 255, 255, 255, fb);
}

void drawSpectrum(Works* w) {
    if (w->wtFlags.load() & 0x80) {
        InitGrid(w);
        // Clears this one-shot request only; the waterfall bit survives and is tested again on
        // every call.
        w->wtFlags.fetch_and(uint8_t(~0x80));
    }
    double offset = LoadOffsetBanda(w);
    if (w->wtFlags.load() & 0x01)
        DrawWaterfall(w, offset);
    DrawGrid(w, offset);
}

// 1 W gives 30 dBm and 100 W gives 50; 0 W gives minus infinity, which FormatPower shows as
// dashes.
float ConvertW_to_dBm(float watts) {
    return 10.0f * log10f(watts * 1000.0f);
}

// Zero leans 0.24 of a half turn to the left, v == n equally far to the right, and v == n / 2
// stands upright at angle 0.
float MeterAngle(float v, int n) {
    return float((0.24 - v * 0.48 / n) * kMeterPi);
}

NeedleEnd MeterNeedleEnd(int cx, int cy, float angle) {
    double a = angle;
    NeedleEnd e;
    // The 15-pixel term is turned a quarter further, so it lengthens the reach sideways to about
    // 215 and shortens it upwards to about 185. At angle 0 truncation gives (cx - 1, cy - 186) for
    // an on-screen tip.
    e.x = int(cx - 200 * sin(a) + 15 * cos(a + kNeedleSide));
    e.y = int(cy - 200 * cos(a) + 15 * sin(a + kNeedleSide));
    return e;
}

void DrawNeedle(Works* works, int cx, int cy, float angle, uint8_t red, uint8_t green, uint8_t blue) {
    NeedleEnd e = MeterNeedleEnd(cx, cy, angle);
    // Three adjacent base points share one tip, which makes the needle taper.
    for (int dx : {0, -1, 1})
        DrawLine(cx + dx, cy, e.x, e.y, red, green, blue, works->fb, 0);
}

void CalcolaPwrPeak(Works* works, float value) {
    peakUpdate(works->fwdPeak, works->fwdPeakHoldMs, value);
}

void CalcolaPwrPeak2(Works* works, float value) {
    peakUpdate(works->auxPeak, works->auxPeakHoldMs, value);
}

void FormatPower(char* out, int size, float watts, int powerUnits) {
    if (powerUnits != 1) {
        snprintf(out, size, "%02.01fW", watts);
        return;
    }
    float d = ConvertW_to_dBm(watts);
    if (d < 0)
        snprintf(out, size, "%s", "---dBm");
    else
        snprintf(out, size, "%02.01fdBm", d);
}

void DrawMeters(Works* w) {
    FrameBuffer* fb = w->fb;
    const int units = w->powerUnits.load();
    const bool peakOn = w->enablePwrPeak.load() == 1;
    const float fwdLimit = w->maxPower.load() == '1' ? 120.0f : 60.0f;
    char text[32];

    const float fwd = w->fwdPower.load();
    w->fwdNeedleAngle = MeterAngle(std::min(fwd, fwdLimit), number_ofStep_meter_FWD);
    if (peakOn) {
        // The peak is held to the same full scale as the live needle, so it never points past the dial.
        float peakIn = std::min(w->fwdPeakPower.load(), fwdLimit);
        // An angle of 0 means no peak yet: it starts at the present reading, without a hold.
        if (w->fwdPeakAngle.load() == 0)
            w->fwdPeak = peakIn;
        else
            CalcolaPwrPeak(w, peakIn);
    }
    DrawNeedle(w, kFwdMeterX, kFwdMeterY, w->fwdNeedleAngle.load(), 255, 0, 0);
    if (peakOn) {
        w->fwdPeakAngle = MeterAngle(w->fwdPeak.load(), number_ofStep_meter_FWD);
        DrawNeedle(w, kFwdMeterX, kFwdMeterY, w->fwdPeakAngle.load(), 0, 0, 0);
    }

    const int view = w->viewType.load();
    // For other views the auxiliary angles keep their last values and the needles are still drawn
    // from them.
    if (view >= 1 && view <= 3) {
        float value;
        int n;
        if (view == 1) {
            float refl = w->reflPower.load();
            // Only the needle is limited: 75 W stops it at 60 while the text still reads 75.0W.
            value = std::min(refl, 60.0f);
            n = number_ofStep_meter_REFL;
            putString(8, 535, 160, "REFLECTED", 0, 0, 0, fb);
            FormatPower(text, sizeof text, refl, units);
            putString(8, 565, 180, text, 0, 0, 0, fb);
        } else if (view == 2) {
            float s = std::clamp(w->swr.load(), 0.0f, 100.0f);
            value = CalcolaSWR(s);
            n = number_ofStep_meter_SWR;
            putString(8, 570, 160, "SWR", 0, 0, 0, fb);
            snprintf(text, sizeof text, "%02.01f", s);
            putString(8, 580, 180, text, 0, 0, 0, fb);
        } else {
            float in = w->pwrIn.load();
            value = std::min(in, 60.0f);
            n = number_ofStep_meter_PW;
            putString(8, 560, 160, "PWR IN", 0, 0, 0, fb);
            FormatPower(text, sizeof text, in, units);
            putString(8, 570, 180, text, 0, 0, 0, fb);
        }
        if (peakOn) {
            if (w->auxPeakAngle.load() == 0)
                w->auxPeak = value;
            else
                CalcolaPwrPeak2(w, value);
            w->auxPeakAngle = MeterAngle(w->auxPeak.load(), n);
        }
        w->auxNeedleAngle = MeterAngle(value, n);
    }
    DrawNeedle(w, kAuxMeterX, kAuxMeterY, w->auxNeedleAngle.load(), 255, 0, 0);
    if (peakOn)
        DrawNeedle(w, kAuxMeterX, kAuxMeterY, w->auxPeakAngle.load(), 0, 0, 0);

    DrawFreq(w);
    putString(8, 155, 160, "FORWARD", 0, 0, 0, fb);
    FormatPower(text, sizeof text, fwd, units);
    putString(8, 180, 180, text, 0, 0, 0, fb);
}

