// The protection thresholds of the amplifier (input power, forward and reflected power, current)
// for the calibration row of the operating frequency, as the detectors' ADC readings.
#pragma once

struct Works;

// thrRow once the built-in thresholds went out without a calibration row (none was loaded yet,
// or freqHz is 0); distinct from every row so that row 0's thresholds still go out later.
constexpr int kThrRowDefaults = -2;

// Threshold command for the calibration row of freqHz, once per row; the built-in thresholds
// once when there is no table.
void SearchCambioSoglie_TS(Works* works);
