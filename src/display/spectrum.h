// Work screens 4 and 5: the transceiver's spectrum around the operating frequency on a dBm/kHz
// grid, the optional colour waterfall of past lines, and the frequency read-out (also drawn on
// the meter screens).
#pragma once

#include "display/framebuffer.h"

#include <cstdint>

struct Works;
struct PlotRow;

// Layout of the spectrum area, recomputed by InitGrid. divX, divY, xRangeStart and xRangeEnd
// (app/startup.h) are set by start-up and by the screen switch.
extern int SchermoWidth, SchermoHeight;
extern int borderLeft, borderRight, borderTop, borderBottom;
extern int r_x, bound_left, bound_right;
extern int graphH, graph_Start, b_top, r_y, b_bottom;
extern int waterfall_Start, w_waterfall, h_waterfall, size_waterfall;
extern FbRing vectWaterfall; // w_waterfall x h_waterfall pixels of the 32-bit form, the past lines
extern const double ThrValColor[17];
extern const int ColorVect_R[17], ColorVect_G[17], ColorVect_B[17];
extern int r_font, g_font, b_font;

// Screen position of one spectrum point, before truncation to pixels.
struct SpectrumPoint {
    double x;
    double y;
};

// Computes the layout for divX and the waterfall bits of wtFlags and, with the waterfall on,
// replaces the waterfall buffer by a black one (size_waterfall bytes).
void InitGrid(Works* works);

// The plot scale of a band row (0..10) or of "no band" (-1: row 11). A row that was never filled
// (0 dB per division) stands for the plot settings of the settings file.
PlotRow PlotScaleOfBand(Works* works, int bandIdx);
// Offset in dB added to the spectrum values of the band that holds freqHz; 0 when none does.
double LoadOffsetBanda(Works* works);

// Builds the newest row of the waterfall from the current line in place of the oldest and draws
// the rows, the newest first.
void DrawWaterfall(Works* works, double offset);
// Grid, scale labels, spectrum trace and frequency read-out; nothing while statusFlags is set.
void DrawGrid(Works* works, double offset);
// The operating frequency in Hz, kHz or MHz above the graph.
void DrawFreq(Works* works);
// Text of the frequency read-out; empty when freqHz <= 0.
void FormatFreq(char* out, int size, int32_t freqHz);

// Point i of the shown range with value v (dBm) on a graph from bottomDbm to topDbm.
SpectrumPoint CalculatePoint(double bottomDbm, double topDbm, int index, double value);

// Waterfall colour of a value on the wtMinVal .. wtMaxVal scale.
void CalcColorThrMode(Works* works, uint8_t* red, uint8_t* green, uint8_t* blue, double value);
