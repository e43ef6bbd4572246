// The autotune search: a state machine advanced by one step per status answer of the amplifier.
// Each step records the SWR measured with the tuner word sent last and puts the next setting
// into tuneWord, which the link sends before the next status poll. The complete search measures
// a coarse grid of single-bit values in both arrangements and refines the best candidates; the
// fine search is a hill climb around the present setting. The fast search, chosen by the
// setting AutoTuneTipo, reaches a match in far fewer steps: every step waits for a measurement,
// so fewer steps is the only way to a shorter tune.
#pragma once

#include <cstdint>

struct Works;

// One measurement of the search.
struct TuneParam {
    float swr;
    float fwd;
    int32_t L;
    int32_t C;
    uint32_t word;
};

constexpr int TUNE_COMPLETE_START = 400;
constexpr int TUNE_FINE_START = 200;
// The fast search (setting AutoTuneTipo '1'): a coarse grid in each arrangement, then a compass
// search from the best point whose step halves when no neighbour is better.
constexpr int TUNE_FAST_START = 600;
constexpr int TUNE_HISTORY = 10;
constexpr int TUNE_TABLE_ROWS = 36; // 0-17 coarse (9 per arrangement), 18-35 refined candidates

extern TuneParam tuneParam;
extern TuneParam miglioretuneParam;
extern TuneParam starttuneParam;
extern TuneParam vTuneParam[TUNE_HISTORY];
extern TuneParam TUNEtableL[TUNE_TABLE_ROWS];
extern int cnttune;
extern const int SWRTimeoutCICLI[5];

// Pause of the search steps; blocking on the link thread unless a test puts its own clock here.
extern void (*tunePause)(int ms);

// One step; called by the status decoder while tuneRunning is 1 (link thread).
void TuneTask(Works* works);
// Ends the autotune; with save = 1 a good result goes into the tune memory.
void EscAutoTune(Works* works, int save);
// Applies the best measurement of the search to the tuner word and the readings.
void TuneEnd(Works* works);

// Step recorders; each returns 1 when the search has just ended on reaching the target.
int TuneStep(Works* works);
int TuneStepComplete(Works* works);
int TuneStepCompleteFine(Works* works);
void WaitTune1(Works* works);
void WaitTune2(Works* works);
void VerifyStopAutotune(Works* works);
void CtrlNuovoTune(Works* works);
void TuneTableSearchL(Works* works);
void SortTuneTab();
void SortTuneTab2();
void StampaTuneTabL();
void Clr_vTuneParam(Works* works);
void Clr_vTuneParam_fast(Works* works);
