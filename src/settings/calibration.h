// Factory data of the amplifier under /opt/set: the zero offsets of the power detectors
// (config_offset.txt), the per-frequency calibration and threshold table (config.txt) and the
// three fan curves (ventola.txt, ventolaSSB.txt, ventolaDIG.txt).
#pragma once

#include <cstdint>

struct Works;

// One row of config.txt; the row covers freqStart up to the next row's freqStart.
struct CalibRow {
    uint32_t freqStart;
    uint32_t freqAux;
    float kFwd;
    float kRefl;
    float kPwin;
    float kReflFwd;
    float thrPwin;
    float thrCurrent;
    float thrRefl;
    float thrFwd;
    int32_t auxA[5];
    int32_t auxB[5];
    int32_t auxLast;
};

// One row of a fan curve: from this temperature up to the next row's, this percentage.
struct FanRow {
    float temperature;
    int32_t percent;
};

// Reads KostPWRIN, KostFORW and KostREFL; a missing file gets the defaults and is written anew.
// Must run before ReadConfigFile, whose coefficients depend on the offsets.
void LoadConfigOffsetFile(Works* works);
// Writes config_offset.txt from the three offsets; 0 on success.
int writeConfigOffset(Works* works);
// Reads config.txt into calibTable / calibRows (0 rows when the file is missing).
void ReadConfigFile(Works* works);
// Reads fan curve 0 (ventola.txt), 1 (ventolaSSB.txt) or 2 (ventolaDIG.txt). A missing curve 0
// becomes the built-in curve, a missing curve 1 or 2 a copy of curve 0, which must be loaded.
void ReadVentolaFile(Works* works, int which);
