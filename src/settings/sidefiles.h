// The smaller files of /opt/set: the spectrum scale of each band (plotter.txt), the device name
// (name.txt), the service snapshot (info.txt) and the temperature log (LOGtemp.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct Works;
struct PlotRow;

// What the spectrum settings editor lets a row of the plot table hold; the offset has no upper
// bound. Reading plotter.txt keeps to the same, so every row read can be edited.
constexpr double kPlotOffsetMin = 0.0;
constexpr int32_t kPlotLevelMin = -200, kPlotLevelMax = 200;
constexpr int32_t kPlotPosMin = 0, kPlotPosMax = 10;
constexpr int32_t kPlotDivMin = 1, kPlotDivMax = 20;
// The row inside those limits; the number of its values that had to move.
int ClampPlotRow(PlotRow& row);

// Reads plotter.txt; a missing file gets all rows from the settings and is written anew.
void LoadPlotterFile(Works* works);
// The rows of plotter.txt's text, in file order, into plotTable, each kept to the editor's limits;
// rows not in it keep their values.
void ParsePlotterText(Works* works, FILE* in);
void InitPlotterTab(Works* works, int refLevel, int refPos, int pointDiv, double offset);
// Writes plotter.txt; 0 on success.
int SavePlotterFile(Works* works);
// Reads name.txt into deviceName (its last line, line end included).
void LoadNameBIXZAL(Works* works);
// The text of info.txt for the current readings.
std::string InfoFileText(Works* works);
// Rewrites info.txt.
void WrInfoFile(Works* works);
// The temperature log: -1 deletes it, 0 appends a line, 1 a line written under protection.
void LogTempFunction(Works* works, int what);
// One line of the temperature log, without the line end for `what` 0.
std::string TempLogLine(Works* works, int what);
