// The band automation: when the operating frequency changes, the amplifier gets the filter,
// protection thresholds, antenna, operate or standby state, attenuator and tuner setting of the
// new band; the antenna and attenuator keys go through the same steps.
#pragma once

struct Works;

// Antenna, tuner, drive value, operate/standby and attenuator of the band row of freqHz.
void GestioneAntennaAutomatica(Works* works);
// Recalls the tune memory of freqHz for the current antenna, or sends the default tune word when
// nothing is stored in its segment; `flag` is not used.
void GestioneLoadTuneVal(Works* works, int flag);
// Applies attenuatorReq (0-3 a step, 4 standby) and records it in the band table.
void SetAtt(Works* works);
// Applies a new antennaIdx, records it in the band table and recalls its tune memory.
void SetAnt(Works* works);

// Picks the first enabled filter holding freqHz and queues the filter command when the choice
// changed.
void SetFilterFromfreq(Works* works);
// Debug screens: a uniform table (antenna 1, tuner bypassed, attenuator `step` or standby).
void SaveToBankDebug(Works* works, int bank, int step);
