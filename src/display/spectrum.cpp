#include "display/spectrum.h"

#include "core/records.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "platform/platform.h"
#include "settings/banks.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

int SchermoWidth = 800, SchermoHeight = 280;
int borderLeft = 70, borderRight = 40, borderTop = 60, borderBottom = 50;
int r_x, bound_left, bound_right;
int graphH, graph_Start, b_top, r_y, b_bottom;
int waterfall_Start, w_waterfall, h_waterfall, size_waterfall;
FbRing vectWaterfall;
const double ThrValColor[17] = {0,     6.25, 12.5,  18.75, 25,    31.25, 37.5,  43.75, 50,
                          56.25, 62.5, 68.75, 75,    81.25, 87.5,  93.75, 100};
const int ColorVect_R[17] = {0, 0, 0, 0, 2, 7, 59, 139, 219, 238, 253, 252, 250, 243, 250, 255, 255};
const int ColorVect_G[17] = {0, 18, 57, 84, 111, 136, 167, 196, 213, 208, 175, 116, 36, 28, 99, 184, 255};
const int ColorVect_B[17] = {0, 96, 146, 193, 222, 183, 73, 16, 3, 8, 19, 31, 57, 80, 114, 161, 255};
int r_font = 180, g_font = 180, b_font = 180;

namespace {

constexpr int kScreen5FirstPoint = 213; // screen 5 shows the middle half of the line

// First line value shown and how many points the current layout may draw from it, kept inside
// the stored line even while the screen switch has changed viewType but not yet xRangeEnd.
int shownPoints(Works* works, int* first) {
    *first = works->viewType.load() == 5 ? kScreen5FirstPoint : 0;
    int n = xRangeEnd - xRangeStart;
    return std::clamp(n, 0, kSpectrumPoints - *first);
}

// The EXT IO link writes the line under serMut while the screen is drawn: each drawing works on
// a copy taken under that lock (held by the link only for its own copy of a block).
const float* spectrumLine(Works* works) {
    static float copy[kSpectrumPoints];
    SpectrumRec* rec = works->spectrumRec;
    if (!rec || !rec->data)
        return nullptr;
    if (works->serMut)
        pthread_mutex_lock(works->serMut);
    memcpy(copy, rec->data, sizeof copy);
    if (works->serMut)
        pthread_mutex_unlock(works->serMut);
    return copy;
}

// A scale label of a level: whole dBm, and no undefined conversion for a level that is not a
// finite number or lies far beyond any screen.
int levelLabel(double dbm) {
    if (!std::isfinite(dbm))
        return 0;
    return int(std::clamp(dbm, -1e6, 1e6));
}

// index is a position within the shown range, not in the stored line. xRangeEnd would map to
// bound_right, because bound_left equals borderLeft.
double pointX(int index) {
    return bound_left +
           double(index - xRangeStart) / double(xRangeEnd - xRangeStart) * (bound_right - borderLeft);
}

// pointX of the first n indices. Both spectrum drawings take a thousand of them every pass, each a
// division; they are worked out again only when the layout or the range moves.
const double* pointXs(int n) {
    struct Layout {
        int start, end, left, right, border, n;
        bool operator==(const Layout&) const = default;
    };
    thread_local Layout made{};
    thread_local std::vector<double> xs;
    const Layout now = {xRangeStart, xRangeEnd, bound_left, bound_right, borderLeft, n};
    if (!(now == made)) {
        xs.resize(size_t(n));
        for (int i = 0; i < n; ++i)
            xs[size_t(i)] = pointX(i);
        made = now;
    }
    return xs.data();
}

double pointY(double bottomDbm, double topDbm, double value) {
    double y = b_bottom - (value - bottomDbm) / (topDbm - bottomDbm) * (b_bottom - b_top);
    if (y > b_bottom)
        y = b_bottom;
    if (!(y >= b_top)) // also catches the NaN of a scale without height
        y = b_top;
    return y;
}

// Two doubles worked on at once: the divisions of a line's thousand points are the longest step of
// the spectrum's drawing, and the PC's and the board's processors divide two doubles in the time
// of one. The operations are those of the one-point form, in the same order, so the values are too.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

// Calls pair(i, values) with line[i] + offset and line[i + 1] + offset for each two of the n points,
// and one(i, value) for a last point left alone.
template <class Two, class One>
void linePairs(const float* line, int n, double offset, Two&& pair, One&& one) {
    int i = 0;
    for (; i + 2 <= n; i += 2)
        pair(i, Pair{double(line[i]) + offset, double(line[i + 1]) + offset});
    for (; i < n; ++i)
        one(i, double(line[i]) + offset);
}

// The trace's points: pointY of line[i] + offset.
void lineYs(double bottomDbm, double topDbm, const float* line, int n, double offset, const double* xs,
            FbPoint* out) {
    const double span = topDbm - bottomDbm, height = b_bottom - b_top;
    const Pair lowest = {double(b_bottom), double(b_bottom)}, highest = {double(b_top), double(b_top)};
    linePairs(
        line, n, offset,
        [&](int i, const Pair& v) {
            const Pair y = double(b_bottom) - (v - bottomDbm) / span * height;
            const Pair below = y > lowest ? lowest : y;
            const Pair both = below >= highest ? below : highest; // also the NaN of a scale without height
            out[i] = {int(xs[i]), int(both[0])};
            out[i + 1] = {int(xs[i + 1]), int(both[1])};
        },
        [&](int i, double v) {
            out[i] = {int(xs[i]), int(pointY(bottomDbm, topDbm, v))};
        });
}

// What a step of one percent adds to each colour within a step of the scale, and the colours the
// steps start from as doubles, which saves a conversion per channel and point.
struct ColourSlopes {
    double r[17], g[17], b[17]; // the last step, 100 %, adds nothing
    double r0[17], g0[17], b0[17];
};
ColourSlopes colourSlopes() {
    ColourSlopes s{};
    for (int k = 0; k < 16; ++k) {
        s.r[k] = (ColorVect_R[k + 1] - ColorVect_R[k]) / 6.25;
        s.g[k] = (ColorVect_G[k + 1] - ColorVect_G[k]) / 6.25;
        s.b[k] = (ColorVect_B[k + 1] - ColorVect_B[k]) / 6.25;
    }
    for (int k = 0; k < 17; ++k) {
        s.r0[k] = ColorVect_R[k];
        s.g0[k] = ColorVect_G[k];
        s.b0[k] = ColorVect_B[k];
    }
    return s;
}
// The colour tables above are constants, so this is set before anything draws.
const ColourSlopes kSlope = colourSlopes();

} // namespace

void InitGrid(Works* works) {
    SchermoHeight = 280;
    SchermoWidth = 800;
    borderLeft = 70;
    borderRight = 40;
    borderBottom = 50;
    borderTop = 60;
    r_x = (SchermoWidth - borderLeft - borderRight) / divX;
    bound_left = borderLeft;
    bound_right = r_x * divX + bound_left;

    uint8_t flags = works->wtFlags.load();
    if (!(flags & 0x01)) {
        graphH = SchermoHeight - borderTop - borderBottom;
        graph_Start = b_top = borderTop;
        r_y = graphH / divY;
        b_bottom = r_y * divY + b_top;
        return;
    }

    borderBottom = 30;
    graphH = (SchermoHeight - borderTop - borderBottom) / 2 - 10;
    bool above = flags & 0x02;
    if (above) {
        waterfall_Start = borderTop;
        graph_Start = borderTop + graphH + 2;
    } else {
        graph_Start = borderTop;
        waterfall_Start = borderTop + graphH + 15;
    }
    b_top = graph_Start;
    r_y = graphH / divY;
    b_bottom = r_y * divY + b_top;
    h_waterfall = above ? b_bottom - graph_Start : graphH;
    w_waterfall = bound_right - borderLeft;
    size_waterfall = w_waterfall * h_waterfall * 4;

    if (!fbRingReset(&vectWaterfall, w_waterfall, h_waterfall))
        platErr(" _____________Waterfall Memora Esaurita!!!!\n");
}

PlotRow PlotScaleOfBand(Works* works, int bandIdx) {
    // Bands 0 to 10 have their own rows; any other index, -1 included, uses row 11.
    int row = bandIdx >= 0 && bandIdx < 11 ? bandIdx : 11;
    PlotRow r = works->plotTable[row];
    if (r.pointDiv == 0) {
        // Until the plot file has filled the row, the settings' scale stands for every band.
        r.offset = works->offsetPlot.load();
        r.refLevel = works->refLevelPlot.load();
        r.refPos = works->refPosPlot.load();
        r.pointDiv = works->pointDivPlot.load();
    }
    return r;
}

double LoadOffsetBanda(Works* works) {
    int band = SearchBandaIdx(works);
    if (band < 0)
        return 0.0;
    return PlotScaleOfBand(works, band).offset;
}

SpectrumPoint CalculatePoint(double bottomDbm, double topDbm, int index, double value) {
    return {pointX(index), pointY(bottomDbm, topDbm, value)};
}

namespace {

// Where a value lies on the waterfall's scale, in percent. Without branches on the value: a
// waterfall row is noise, and a mispredicted branch per point cost more than the arithmetic.
// Below the scale (and NaN) is 0, at or above it 100.
double scalePercent(double lo, double hi, double value) {
    const double p = (value - lo) * 100.0 / (hi - lo);
    const double low = p > 0 ? p : 0;
    return low < 100 ? low : 100;
}

// CalcColorThrMode's colour of a place on the scale, as the waterfall keeps it: blue, green, red,
// 0 from the low byte up. 0 and 100 give the first and the last colour with a distance of 0.
uint32_t percentColour(double p) {
    // The steps are 6.25 apart: p * 0.16 finds the step to within one, the table settles it.
    int k = std::min(int(p * 0.16), 15);
    k += p >= ThrValColor[k + 1];
    k -= p < ThrValColor[k];
    // The slope per percent comes first, then the distance: the truncation depends on that order
    // (183 - 110 / 6.25 * 5.625 gives 83, not 84).
    const double d = p - ThrValColor[k];
    return uint32_t(uint8_t(int(kSlope.b0[k] + kSlope.b[k] * d))) |
           uint32_t(uint8_t(int(kSlope.g0[k] + kSlope.g[k] * d))) << 8 |
           uint32_t(uint8_t(int(kSlope.r0[k] + kSlope.r[k] * d))) << 16;
}

uint32_t colourWord(double lo, double hi, double value) {
    return percentColour(scalePercent(lo, hi, value));
}

// scalePercent of line[i] + offset for n points.
void linePercents(const float* line, int n, double offset, double lo, double hi, double* out) {
    const Pair zero = {0, 0}, hundred = {100, 100};
    const double span = hi - lo;
    linePairs(
        line, n, offset,
        [&](int i, const Pair& v) {
            const Pair p = (v - lo) * 100.0 / span;
            const Pair low = p > zero ? p : zero;
            const Pair both = low < hundred ? low : hundred;
            memcpy(out + i, &both, sizeof both);
        },
        [&](int i, double v) { out[i] = scalePercent(lo, hi, v); });
}

// The average of two colours, each channel truncated: (a + b) / 2 = a / 2 + b / 2 + the carry of
// their low bits, which keeps each channel inside its byte.
uint32_t halfWay(uint32_t a, uint32_t b) {
    return ((a >> 1) & 0x7F7F7F7Fu) + ((b >> 1) & 0x7F7F7F7Fu) + (a & b & 0x01010101u);
}

} // namespace

void CalcColorThrMode(Works* works, uint8_t* red, uint8_t* green, uint8_t* blue, double value) {
    const uint32_t c = colourWord(works->wtMinVal.load(), works->wtMaxVal.load(), value);
    *blue = uint8_t(c);
    *green = uint8_t(c >> 8);
    *red = uint8_t(c >> 16);
}

void DrawWaterfall(Works* works, double offset) {
    FrameBuffer* fb = works->fb;
    FbRing* ring = &vectWaterfall;
    if (!ring->pixels || !fb)
        return;
    char text[16];
    snprintf(text, sizeof text, "%d", levelLabel(works->wtMaxVal.load()));
    putString(6, bound_left - 35, waterfall_Start + 15, text, r_font, g_font, b_font, fb);
    snprintf(text, sizeof text, "%d", levelLabel(works->wtMinVal.load()));
    putString(6, bound_left - 35, waterfall_Start + graphH - 10, text, r_font, g_font, b_font, fb);

    // The new line takes the oldest row and starts as the last line: a column no point writes
    // (column 0 when the first point is not above the start value) keeps what it showed.
    const int w = ring->width;
    uint32_t* row = fbRingPush(ring);
    if (ring->rows > 1)
        memcpy(row, fbRingRow(ring, 1), size_t(w) * sizeof *row);

    int first;
    int n = shownPoints(works, &first);
    const float* line = spectrumLine(works);
    const double lo = works->wtMinVal.load(), hi = works->wtMaxVal.load();
    int prevCol = 0;
    double prevVal = 0;
    int lastWritten = -1;
    uint32_t c = 0;
    const double* xs = pointXs(n);
    // The last point is not drawn: the row ends at the one before it.
    thread_local std::vector<double> percents;
    percents.resize(size_t(std::max(n - 1, 0)));
    if (line)
        linePercents(line + first, n - 1, offset, lo, hi, percents.data());
    for (int i = 0; line && i + 1 < n; ++i) {
        double v = line[first + i] + offset;
        int col = int(xs[i]) - borderLeft;
        if (col == prevCol && v <= prevVal) {
            prevVal = v;
            if (i + 2 == n) // the last point's colour fills the rest of the row all the same
                c = percentColour(percents[size_t(i)]);
            continue;
        }
        c = percentColour(percents[size_t(i)]);
        for (int k = prevCol + 1; k < col; ++k)
            row[k] = halfWay(row[k - 1], c);
        row[col] = c;
        lastWritten = std::max(lastWritten, col);
        prevCol = col;
        prevVal = v;
    }
    std::fill(row + lastWritten + 1, row + w, c);

    DrawRing(borderLeft, waterfall_Start, ring, fb, works->wtScroll.load() != 0);
}

void DrawGrid(Works* works, double offset) {
    FrameBuffer* fb = works->fb;
    if (works->statusFlags.load() != 0 || !fb)
        return;
    int band = SearchBandaIdx(works);
    PlotRow scale = PlotScaleOfBand(works, band);
    // In 64 bits: a plot row holds whatever its file gave, and the products of two such values
    // do not fit an int.
    const int64_t bottom = int64_t(scale.refLevel) - int64_t(scale.refPos) * scale.pointDiv;
    const int64_t top = bottom + int64_t(divY) * scale.pointDiv;
    const bool waterfall = works->wtFlags.load() & 0x01;

    char text[16];
    putString(6, bound_left - 35, borderTop - 15, "dBm", r_font, g_font, b_font, fb);
    for (int i = 0; i <= divY; ++i) {
        int y = r_y * i + b_top;
        DrawHorizontalLine(bound_left, y, bound_right, 120, 120, 120, fb, 0);
        if (waterfall && (i & 1))
            continue;
        snprintf(text, sizeof text, "%lld", (long long)(top - int64_t(i) * scale.pointDiv));
        putString(6, bound_left - 35, y + 6, text, r_font, g_font, b_font, fb);
    }
    const int halfSpanKHz = works->spanHz.load() / 2000;
    for (int i = 0; i <= divX; ++i) {
        int x = r_x * i + bound_left;
        DrawLine(x, b_top, x, b_bottom, 120, 120, 120, fb, 0);
        if (i == 0 || i == divX)
            continue;
        int k = 10 * i - halfSpanKHz;
        if (k == 0) {
            snprintf(text, sizeof text, "%d", k);
            putString(6, x, b_bottom + 13, text, r_font, g_font, b_font, fb);
        } else {
            snprintf(text, sizeof text, k < 0 ? "%d" : "+%d", k);
            putString(6, x - 10, b_bottom + 13, text, r_font, g_font, b_font, fb);
        }
    }

    int first;
    int n = shownPoints(works, &first);
    if (const float* line = spectrumLine(works); line && n > 1) {
        const double* xs = pointXs(n);
        thread_local std::vector<FbPoint> trace;
        trace.resize(size_t(n));
        lineYs(double(bottom), double(top), line + first, n, offset, xs, trace.data());
        DrawPolyline(trace.data(), n, 255, 255, 255, fb, 0);
    }
    DrawFreq(works);
}

// Zero and negative frequencies give an empty text; 999 gives 999Hz and 14074000 gives 14.074MHz.
void FormatFreq(char* out, int size, int32_t freqHz) {
    if (freqHz <= 0)
        snprintf(out, size, "%s", "");
    else if (freqHz < 1000)
        snprintf(out, size, "%.00fHz", double(freqHz));
    else if (freqHz < 1000000)
        snprintf(out, size, "%.03fkHz", freqHz / 1000.0);
    else
        snprintf(out, size, "%.03fMHz", freqHz / 1000000.0);
}

void DrawFreq(Works* works) {
    int32_t f = works->freqHz.load();
    if (f <= 0 || !works->fb)
        return;
    char text[32];
    FormatFreq(text, sizeof text, f);
    int view = works->viewType.load();
    uint8_t r = 0, g = 0, b = 0;
    if (view == 4 || view == 5) {
        r = 250;
        g = 150;
    }
    // The position comes from InitGrid's globals, so the meter screens, which call this through
    // DrawMeters, depend on that layout too.
    putString(4, (bound_right - bound_left) / 2 + bound_left - 75, borderTop - r_y / 2, text, r, g, b,
              works->fb);
}
