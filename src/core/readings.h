// The supply readings and the detector coefficients the amplifier's conversions share with the
// settings files that log and read them.
#pragma once

struct Works;

// Coefficients of the detectors when no calibration table is loaded.
constexpr float kDefaultKFwd = 5.156579e-6f;
constexpr float kDefaultKRefl = 3.3262754e-6f;
constexpr float kDefaultKPwin = 5.5078103e-6f;
constexpr float kDefaultKReflFwd = -0.007f;

// Volts of an 8-bit supply reading of the power controller.
float CalvTensVadcAmp(Works* works, unsigned raw);
