// The start of an autotune and the TUNE key; the tuner word and its lock are core/tuneword.h.
#pragma once

struct Works;

// Starts an autotune (fine search when fineTuneOk is set, else the complete search) and queues
// the amplifier settings used while tuning. Refused while the tuner is bypassed.
void StartAutotune(Works* works);
// The TUNE key: aborts a running tune, else starts one when automatic tuning is allowed.
void GoTune(Works* works);
