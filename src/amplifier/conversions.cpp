/*
 * Turns raw detector and thermistor readings into physical values and an SWR into meter steps. The
 * status decoder gets a coefficient for the current frequency from SearchK and hands it to
 * CalcolaWatt. Temperature and SWR are interpolated linearly between table rows; both searches
 * stop at the first row past the value, so the row order must be kept.
 */
#include "amplifier/conversions.h"

#include "core/works.h"
#include "settings/calibration.h"

// Resistance has to fall from row to row, as CalcolaTemp looks for the first smaller one.
const float K_T_R[68] = {
    -40, 347.808f, -35, 248.591f, -30, 179.973f, -25, 131.832f, -20, 97.679f, -15, 73.119f, -10, 55.301f,
    -5,  42.257f,  0,   32.582f,  5,   25.324f,  10,  19.847f,  15,  15.679f, 20,  12.478f, 25,  10.000f,
    30,  8.068f,   35,  6.552f,   40,  5.353f,   45,  4.399f,   50,  3.635f,  55,  3.020f,  60,  2.521f,
    65,  2.115f,   70,  1.783f,   75,  1.510f,   80,  1.284f,   85,  1.096f,  90,  0.939f,  95,  0.808f,
    100, 0.698f,   105, 0.605f,   110, 0.527f,   115, 0.460f,   120, 0.403f,  125, 0.354f,
};

const float CONV_SWR[24] = {
    1.0f, 0,  1.5f, 11, 2.0f, 20, 3.0f, 30, 4.0f,  36, 5.0f,   40,
    6.0f, 43, 7.0f, 45, 8.0f, 47, 9.0f, 48, 10.0f, 50, 100.0f, 60,
};

float CalcolaWatt(unsigned offset, unsigned raw, float k) {
    // With k 0.001 and offset 10, raw 30 gives 1.6 W and raw 10 gives 0.4 W; raw 5 takes the line
    // below and gives 0.2 W.
    if (raw >= offset) {
        float sum = float(raw + offset);
        return k * sum * sum;
    }
    // Below the offset the square law is replaced by the straight line from zero that meets it
    // at raw = offset; the order of the operations is that of the amplifier's own firmware.
    float t = (k + k) * float(offset);
    t = (t + t) * float(offset);
    // The offset is at least 1 here, since an unsigned raw is below it, so the division is
    // defined.
    float slope = t / float(offset);
    return float(raw) * slope;
}

float SearchK(Works* w, int which) {
    int rows = w->calibRows.load();
    const CalibRow* tab = w->calibTable;
    if (rows == 0 || !tab) {
        switch (which) {
        case 0:
            return kDefaultKFwd;
        case 1:
            return kDefaultKRefl;
        case 2:
            return kDefaultKPwin;
        case 3:
            return kDefaultKReflFwd;
        default:
            return 1.0f;
        }
    }
    uint32_t f = uint32_t(w->freqHz.load());
    float k = 1.0f;
    // Each range runs from its own start up to, but not including, the next row's start. The last
    // row therefore only closes the range before it, and a frequency outside the ranges keeps 1.0.
    for (int i = 0; i + 1 < rows; i++) {
        if (tab[i].freqStart <= f && f < tab[i + 1].freqStart) {
            switch (which) {
            case 0:
                k = tab[i].kFwd;
                break;
            case 1:
                k = tab[i].kRefl;
                break;
            case 2:
                k = tab[i].kPwin;
                break;
            case 3:
                k = tab[i].kReflFwd;
                break;
            default:
                break;
            }
        }
    }
    return k;
}

float CalcolaTemp(uint16_t raw) {
    // Raw 2457 gives 15.0 kilo-ohms, between the rows of 15 and 20 degrees, hence about 16.1
    // degrees.
    float r = float(raw) * 10.0f / (4095.0f - float(raw));
    constexpr int rows = 34;
    // Stays at 101 when no row has a smaller resistance, which means hotter than the table.
    float t = 101.0f;
    for (int i = 0; i < rows; i++) {
        float rRow = K_T_R[2 * i + 1];
        if (rRow < r) {
            if (i == 0) {
                t = -40.0f;
            } else {
                float tPrev = K_T_R[2 * (i - 1)], rPrev = K_T_R[2 * (i - 1) + 1];
                t = tPrev + (K_T_R[2 * i] - tPrev) * (r - rPrev) / (rRow - rPrev);
            }
            break;
        }
    }
    if (t < -10.0f)
        return -10.0f;
    if (t > 100.0f)
        return 101.0f;
    return t;
}

float CalcolaSWR(float swr) {
    constexpr int rows = 12;
    for (int i = 0; i < rows; i++) {
        float sRow = CONV_SWR[2 * i];
        // An SWR of 2.5 lies halfway between steps 20 and 30 and gives 25. Values below 1, such as
        // the 0 used for no power, give step 0.
        if (sRow > swr) {
            if (i == 0)
                return 0.0f;
            float sPrev = CONV_SWR[2 * (i - 1)], mPrev = CONV_SWR[2 * (i - 1) + 1];
            return mPrev + (CONV_SWR[2 * i + 1] - mPrev) * (swr - sPrev) / (sRow - sPrev);
        }
    }
    return 60.0f;
}

float ConversionCelsius_to_Fahrenheit(float celsius) {
    return celsius * 9.0f / 5.0f + 32.0f;
}
