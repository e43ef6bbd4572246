// Raw readings of the amplifier and of the power controller turned into watts, degrees, volts
// and meter steps.
#pragma once

#include <cstdint>

struct Works;

// Thermistor table: 34 rows of (degrees Celsius, kilo-ohms), temperature first.
extern const float K_T_R[68];
// SWR to meter step: 12 rows of (SWR, step).
extern const float CONV_SWR[24];

// Coefficients of the detectors when no calibration table is loaded.
constexpr float kDefaultKFwd = 5.156579e-6f;
constexpr float kDefaultKRefl = 3.3262754e-6f;
constexpr float kDefaultKPwin = 5.5078103e-6f;
constexpr float kDefaultKReflFwd = -0.007f;

// Square-law detector: watts from an ADC reading, its zero offset and the coefficient.
float CalcolaWatt(unsigned offset, unsigned raw, float k);
// Coefficient for freqHz: which = 0 forward, 1 reflected, 2 input, 3 directivity.
float SearchK(Works* works, int which);
// Degrees Celsius of a thermistor reading: -10 .. 100, or 101 above the range.
float CalcolaTemp(uint16_t raw);
// Step of the 60-step SWR meter.
float CalcolaSWR(float swr);
// Volts of an 8-bit supply reading of the power controller.
float CalvTensVadcAmp(Works* works, unsigned raw);
float ConversionCelsius_to_Fahrenheit(float celsius);
