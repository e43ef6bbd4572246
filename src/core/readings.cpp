/*
 * Scales a raw supply reading to volts.
 */
#include "core/readings.h"

#include "core/works.h"

float CalvTensVadcAmp(Works* w, unsigned raw) {
    // Raw 255 gives 63.8 for '1', otherwise about 21.6.
    double d = w->maxPower.load() == '1' ? 348.0 : 118.0;
    return float(double(raw) * 3.3 * d / 255.0 / 18.0);
}
