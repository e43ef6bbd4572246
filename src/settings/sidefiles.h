// The smaller files of /opt/set: the spectrum scale of each band (plotter.txt), the device name
// (name.txt), the service snapshot (info.txt) and the temperature log (LOGtemp.txt).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

struct Works;

// Reads plotter.txt; a missing file gets all rows from the settings and is written anew.
void LoadPlotterFile(Works* works);
// The rows of plotter.txt's text, in file order, into plotTable; rows not in it keep their values.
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
