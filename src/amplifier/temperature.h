// Fan control and temperature protection, run after every decoded status answer: the fan speed
// follows the hotter amplifier temperature along the curve of the fan mode (and the controller
// board's own temperature while the amplifier fan rests); above its set point a temperature puts
// the amplifier into protection and bypass until it has cooled by the hysteresis.
#pragma once

struct Works;
struct FanRow;

// Fan control: at most one fan command pending; a lower speed only after cooling by isteresi2.
void searchPercentVentola(Works* works);
// Temperature of the first curve row with this percentage, 0 when none has it.
float SearchTemperatureFromVentola(int percent, const FanRow* rows, int count);
// Protection for one temperature: warning within isteresi1 below the set point, alarm above it
// (protection, bypass), the was-high error once it has cooled below the band.
void GestTemperatureFunction(Works* works, int errHigh, int errWasHigh, int errWarn, float temperature,
                             float setPoint);
