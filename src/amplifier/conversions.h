// Raw readings of the amplifier and of the power controller turned into watts, degrees, volts
// and meter steps (the supply volts and the default coefficients are shared from core).
#pragma once

#include "core/readings.h"

#include <cstdint>

struct Works;

// Thermistor table: 34 rows of (degrees Celsius, kilo-ohms), temperature first.
extern const float K_T_R[68];
// SWR to meter step: 12 rows of (SWR, step).
extern const float CONV_SWR[24];

// Square-law detector: watts from an ADC reading, its zero offset and the coefficient.
float CalcolaWatt(unsigned offset, unsigned raw, float k);
// Coefficient for freqHz: which = 0 forward, 1 reflected, 2 input, 3 directivity.
float SearchK(Works* works, int which);
// Degrees Celsius of a thermistor reading: -10 .. 100, or 101 above the range.
float CalcolaTemp(uint16_t raw);
// Step of the 60-step SWR meter.
float CalcolaSWR(float swr);
float ConversionCelsius_to_Fahrenheit(float celsius);
