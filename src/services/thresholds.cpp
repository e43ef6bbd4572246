#include "services/thresholds.h"

#include "core/works.h"
#include "platform/platform.h"
#include "services/cmdqueue.h"
#include "settings/calibration.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr int kDefPwin = 4095, kDefFwd = 4095, kDefRefl = 1500, kDefCurrent = 3700;
constexpr int kAdcMax = 4095;

// ADC threshold for a power threshold under the square-law detector: sqrt(watts / k), at most
// 4095. A coefficient that is not a positive number (a zero denominator in config.txt gives
// infinity or NaN) cannot give a threshold: the built-in one goes out instead.
int powerThreshold(const char* name, float watts, float k, int def, int row) {
    const double q = double(watts) / double(k);
    if (!std::isfinite(k) || !(k > 0) || !std::isfinite(q) || q < 0) {
        platErr("threshold %s of row %d unusable (%g W, coefficient %g): default %d\n", name, row,
                double(watts), double(k), def);
        return def;
    }
    const double v = std::sqrt(q);
    return v >= kAdcMax ? kAdcMax : int(v);
}

int currentThreshold(float amps, int row) {
    const double v = double(amps) * 4096.0 / 14.05; // 14.05 A is full scale
    if (!std::isfinite(v) || v < 0) {
        platErr("threshold CURRENT of row %d unusable (%g A): default %d\n", row, double(amps), kDefCurrent);
        return kDefCurrent;
    }
    return v >= kAdcMax ? kAdcMax : int(v);
}

} // namespace

void SearchCambioSoglie_TS(Works* w) {
    const int rows = w->calibRows.load();
    const CalibRow* tab = w->calibTable;
    const int64_t freq = w->freqHz.load();
    if (rows > 0 && tab && freq != 0) {
        int row = -1;
        for (int i = 0; i + 1 < rows; ++i) {
            if (int64_t(tab[i].freqStart) <= freq && freq < int64_t(tab[i + 1].freqStart)) {
                row = i;
                break;
            }
        }
        if (row < 0 || row == w->thrRow.load())
            return;
        const CalibRow& r = tab[row];
        w->thrPwinAdc = powerThreshold("PWIN", r.thrPwin, r.kPwin, kDefPwin, row);
        w->thrCurrentAdc = currentThreshold(r.thrCurrent, row);
        w->thrFwdAdc = powerThreshold("FWD", r.thrFwd, r.kFwd, kDefFwd, row);
        w->thrReflAdc = powerThreshold("REFL", r.thrRefl, r.kRefl, kDefRefl, row);
        w->thrRow = row;
        IncPNTIn_CMDLinear(w, LIN_THRESHOLDS);
        return;
    }
    if (w->thrRow.load() != -1)
        return;
    w->thrPwinAdc = kDefPwin;
    w->thrCurrentAdc = kDefCurrent;
    w->thrFwdAdc = kDefFwd;
    w->thrReflAdc = kDefRefl;
    w->thrRow = kThrRowDefaults;
    IncPNTIn_CMDLinear(w, LIN_THRESHOLDS);
}
